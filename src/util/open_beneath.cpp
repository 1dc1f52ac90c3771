/*
 * Opens and removes files by relative name while the lookup stays inside the working directory.
 * OpenBeneath asks the kernel through openat2; the first ENOSYS sets a flag shared by later calls,
 * which then go straight to OpenBeneathByWalk. UnlinkBeneath opens the parent directory through
 * OpenBeneath and removes the last part relative to that descriptor. Failures return -1 with
 * errno, which ResolvesBeneath classifies through LeadsOutside.
 */
#include "util/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zarn::util {

namespace {

long SysOpenat2(int dirfd, const char* path, open_how* how) {
#ifdef SYS_openat2
    return syscall(SYS_openat2, dirfd, path, how, sizeof *how);
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Set once a call has shown that the kernel has no openat2.
bool no_openat2 = false;

int Fail(int err) {
    errno = err;
    return -1;
}

// Opens one directory component below dirfd without following a link.
int OpenDirPart(int dirfd, const std::string& part) {
    int fd = openat(dirfd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    int err = errno;
    struct stat st;
    // O_DIRECTORY with O_NOFOLLOW reports a link as ENOTDIR, just like a plain file; this second
    // look turns the link case into ELOOP, which LeadsOutside recognises.
    if (fstatat(dirfd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    return Fail(err);
}

}  // namespace

bool LeadsOutside(int err) { return err == EXDEV || err == ELOOP; }

bool ResolvesBeneath(const char* path) {
    int fd = OpenBeneath(path, O_PATH);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    // Failures such as ENOENT or EACCES count as inside.
    return !LeadsOutside(errno);
}

int OpenBeneathByWalk(const char* path, int flags, mode_t mode) {
    if (!path || !*path) return Fail(ENOENT);
    if (path[0] == '/') return Fail(EXDEV);
    int dirfd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return -1;
    const char* p = path;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        std::string part = slash ? std::string(p, size_t(slash - p)) : std::string(p);
        // Refused even where it would stay inside, as in "a/../b".
        if (part == "..") {
            close(dirfd);
            return Fail(EXDEV);
        }
        if (!slash) {
            // A trailing slash leaves an empty last part: "a/" walks into a, then opens "." there.
            if (part.empty()) part = ".";
            int fd = openat(dirfd, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            int err = errno;
            close(dirfd);
            if (fd < 0) return Fail(err);
            // With O_PATH, O_NOFOLLOW gives the link itself.
            struct stat st;
            if ((flags & O_PATH) && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
                close(fd);
                return Fail(ELOOP);
            }
            return fd;
        }
        // Empty parts, as in "a//b", and "." stay in the current directory.
        if (!part.empty() && part != ".") {
            int next = OpenDirPart(dirfd, part);
            int err = errno;
            close(dirfd);
            if (next < 0) return Fail(err);
            dirfd = next;
        }
        p = slash + 1;
    }
}

int OpenBeneath(const char* path, int flags, mode_t mode) {
    if (!no_openat2) {
        open_how how{};
        how.flags = uint64_t(flags | O_CLOEXEC);
        // openat2 fails with EINVAL on a mode given without a creating flag, where openat ignores
        // it.
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd = SysOpenat2(AT_FDCWD, path, &how);
        // Any error but ENOSYS is final, so a name the kernel refused is not tried again by the
        // walk.
        if (fd >= 0 || errno != ENOSYS) return int(fd);
        no_openat2 = true;
    }
    return OpenBeneathByWalk(path, flags, mode);
}

int UnlinkBeneath(const char* path) {
    std::string dir = ".";
    const char* base = path;
    if (const char* slash = std::strrchr(path, '/')) {
        dir.assign(path, size_t(slash - path));
        if (dir.empty()) return Fail(EXDEV);  // an absolute name
        base = slash + 1;
    }
    // "a/" leaves an empty base and ends here too.
    if (!*base || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) return Fail(EINVAL);
    int dirfd = OpenBeneath(dir.c_str(), O_PATH | O_DIRECTORY);
    if (dirfd < 0) return -1;
    int rc = unlinkat(dirfd, base, 0);
    int err = errno;
    close(dirfd);
    if (rc != 0) return Fail(err);
    return 0;
}

}  // namespace zarn::util
