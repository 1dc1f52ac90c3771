/*
 * Starts a non-blocking connect, waits for its outcome with poll when it is still under way, and
 * closes the socket either way.
 */
#include "util/tcp_connect.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::util {

int TryTcpConnect(const addrinfo& a, int timeout_ms) {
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
            // poll also wakes for a refused connection, so SO_ERROR decides: it overwrites
            // EINPROGRESS in err with 0 or the connection's error.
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

}  // namespace zarn::util
