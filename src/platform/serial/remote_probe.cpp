/*
 * Resolves the host of a remote line and tries its addresses in turn until one accepts a
 * connection. It blocks during lookup and connects, so it does not belong on the loop.
 */
#include "platform/serial/remote_probe.h"

#include "platform/serial/comm_remote_url.h"
#include "util/tcp_connect.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string ProbeRemoteLine(const char* path, int timeout_ms) {
    RemoteAddress r;
    if (!ParseRemoteAddress(path, &r)) return "not a remote line name";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int g = getaddrinfo(r.host.c_str(), r.port.c_str(), &hints, &found);
    if (g != 0) return std::string("the host is not found: ") + gai_strerror(g);
    // Overwritten by each attempt: when all fail, the last address's error is reported.
    int err = ENOENT;
    for (addrinfo* a = found; a; a = a->ai_next)
        if ((err = zarn::util::TryTcpConnect(*a, timeout_ms)) == 0) break;
    freeaddrinfo(found);
    return err == 0 ? "" : std::strerror(err);
}

}  // namespace platform
