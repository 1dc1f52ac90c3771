// One TCP connection tried and closed again: how the check and the MQTT
// bridge tell whether a server's port takes connections at all, within a
// bounded time, without speaking to it.
#pragma once

#include <netdb.h>

namespace zarn::util {

// 0 when a connection to a was made within timeout_ms (then closed at once),
// else the errno of the failure: ETIMEDOUT when none came in time.
int TryTcpConnect(const addrinfo& a, int timeout_ms);

}  // namespace zarn::util
