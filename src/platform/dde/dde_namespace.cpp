/*
 * Finds and opens the directory that holds the service sockets, builds socket addresses inside it,
 * and decides whether the peer of a connection runs as the same user. OpenNamespace comes first:
 * its path and descriptor are what ServiceSocketPath and LockNamespace work with. The one piece of
 * shared state is peer_uid_source, which DdeSetPeerUidSource replaces and PeerCheck calls.
 */
#include "platform/dde/dde_namespace.h"

#include "platform/dde/dde.h"
#include "platform/dde/dde_handles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dde {
namespace {

// The first variable that is set and not empty wins. The fallback carries the uid, so two users do
// not meet in one directory under /tmp.
std::string NamespacePath() {
    const char* own = getenv("ZARN_DDE_DIR");
    if (own && *own) return own;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/zarn-dde";
    return "/tmp/zarn-dde-" + std::to_string(geteuid());
}

bool DefaultPeerUid(int fd, uint32_t* uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    *uid = cred.uid;
    return true;
}

DdePeerUidSource peer_uid_source = DefaultPeerUid;

}  // namespace

bool OpenNamespace(std::string* dir, int* dir_fd, std::string* why) {
    *dir = NamespacePath();
    *dir_fd = -1;
    if (dir->size() > 4000) {
        *why = "the DDE namespace path is too long";
        return false;
    }
    // EEXIST says only that something has this name; the open and the checks below decide whether
    // it will do.
    if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot create the DDE namespace " + *dir + ": " + strerror(errno);
        return false;
    }
    // O_NOFOLLOW: a symbolic link put in our place is not followed.
    int fd = open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = "the DDE namespace " + *dir + " is not a directory: " + strerror(errno);
        return false;
    }
    struct stat st {};
    // Examines the open descriptor and not the path, so the answers concern the very directory
    // that is handed back.
    if (fstat(fd, &st) != 0) {
        *why = "cannot examine the DDE namespace " + *dir + ": " + strerror(errno);
        close(fd);
        return false;
    }
    if (st.st_uid != geteuid()) {
        *why = "the DDE namespace " + *dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to you";
        close(fd);
        return false;
    }
    // Any permission bit for group or others refuses it: 0700 leaves 0, while 0750 leaves 050.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        *why = "the DDE namespace " + *dir + " is open to group or others (mode " + mode +
               "); it must be mode 0700";
        close(fd);
        return false;
    }
    *dir_fd = fd;
    return true;
}

// Refusing a leading '.' also keeps a service from taking the name of the .lock file.
bool IsServiceName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxServiceName && name[0] != '.' &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool ServiceSocketPath(const std::string& dir, int dir_fd, const std::string& service, std::string* path) {
    // Lower case makes "Prices" and "PRICES" share one socket, as they share one string handle.
    std::string name = LowerAscii(service);
    *path = dir + "/" + name;
    // Strictly less, to leave room for the closing NUL.
    if (path->size() < sizeof(sockaddr_un::sun_path)) return true;
    *path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
    return path->size() < sizeof(sockaddr_un::sun_path);
}

int LockNamespace(int dir_fd) {
    int fd = openat(dir_fd, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // A signal can interrupt the wait, and the lock is then asked for again.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return fd;
}

void UnlockNamespace(int lock_fd) {
    if (lock_fd >= 0) close(lock_fd);  // closing releases the lock
}

bool PeerCheck(int fd, uint32_t* uid) {
    *uid = UINT32_MAX;
    return peer_uid_source(fd, uid) && *uid == geteuid();
}

}  // namespace dde

// Creates the directory when it is missing, just as DdeInitialize would, but keeps no descriptor.
// Texts too long for the caller's buffers are cut.
uint32_t DdeCheckNamespace(char* path, size_t path_size, char* why, size_t why_size) {
    std::string dir, problem;
    int fd = -1;
    bool ok = dde::OpenNamespace(&dir, &fd, &problem);
    if (fd >= 0) close(fd);
    if (path && path_size) snprintf(path, path_size, "%s", dir.c_str());
    if (why && why_size) snprintf(why, why_size, "%s", problem.c_str());
    return ok ? DMLERR_NO_ERROR : DMLERR_SYS_ERROR;
}

void DdeSetPeerUidSource(DdePeerUidSource source) {
    // A null source brings back the socket's own credentials.
    dde::peer_uid_source = source ? source : dde::DefaultPeerUid;
}

bool DdePeerAllowed(int fd) {
    uint32_t uid = 0;
    return dde::PeerCheck(fd, &uid);
}
