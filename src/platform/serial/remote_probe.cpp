#include "platform/serial/remote_probe.h"

#include "platform/serial/comm_remote_url.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// 0 when connected, else the errno of the failure (ETIMEDOUT on time-out).
int ConnectOnce(const addrinfo& a, int timeout_ms) {
    int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) return errno;
    int err = 0;
    if (connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int n;
            while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
            }
            socklen_t len = sizeof err;
            if (n == 0)
                err = ETIMEDOUT;
            else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    close(fd);
    return err;
}

}  // namespace

std::string ProbeRemoteLine(const char* path, int timeout_ms) {
    RemoteAddress r;
    if (!ParseRemoteAddress(path, &r)) return "not a remote line name";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int g = getaddrinfo(r.host.c_str(), r.port.c_str(), &hints, &found);
    if (g != 0) return std::string("the host is not found: ") + gai_strerror(g);
    int err = ENOENT;
    for (addrinfo* a = found; a; a = a->ai_next)
        if ((err = ConnectOnce(*a, timeout_ms)) == 0) break;
    freeaddrinfo(found);
    return err == 0 ? "" : std::strerror(err);
}

}  // namespace platform
