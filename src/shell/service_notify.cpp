#include "shell/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zarn::shell {

static std::string notify_socket;

void ServiceNotifyInit() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path) return;
    notify_socket = path;
    unsetenv("NOTIFY_SOCKET");
}

bool ServiceNotify(const char* state) {
    if (notify_socket.empty() || notify_socket.size() >= sizeof(sockaddr_un::sun_path)) return false;
    if (notify_socket[0] != '/' && notify_socket[0] != '@') return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, notify_socket.data(), notify_socket.size());
    if (addr.sun_path[0] == '@') addr.sun_path[0] = 0;
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + notify_socket.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    size_t n = std::strlen(state);
    ssize_t sent = sendto(fd, state, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    close(fd);
    return sent == ssize_t(n);
}

}  // namespace zarn::shell
