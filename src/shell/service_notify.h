// Tells the service manager how the driver stands, by the notify protocol
// of sd_notify(3): one datagram "READY=1" (or "STOPPING=1", ...) on the
// AF_UNIX socket named by $NOTIFY_SOCKET ('@' for the abstract namespace).
// Without $NOTIFY_SOCKET nothing is sent.
#pragma once

namespace zarn::shell {

// Takes $NOTIFY_SOCKET and removes it from the environment, so that the
// programs the driver starts (the debugger) do not inherit it. Call once at
// start-up.
void ServiceNotifyInit();
// Sends state; false when it could not be sent (or there is no socket).
bool ServiceNotify(const char* state);

}  // namespace zarn::shell
