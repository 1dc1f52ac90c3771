// Remote lines: the serial port of a device server on the network, named
// "rfc2217://HOST:PORT" (telnet with the COM-PORT option: the settings
// travel to the server, line faults come back) or "tcp://HOST:PORT" (raw
// bytes; the server's port keeps its own settings).
//
// The line keeps its handle while the connection comes and goes: a lost
// connection is a hang-up, logged once, and the same HOST:PORT is connected
// again with a growing delay, the settings sent again each time. Meanwhile
// reads find nothing and writes are refused (Down); on an RFC 2217 line
// also until the server has answered the settings, so that no byte goes out
// at the server's own. Name lookup, connect and every transfer run without blocking the loop; an attempt that does not
// complete within kConnectTimeoutMs is given up and tried again.
#pragma once

#include "platform/serial/comm.h"

namespace platform {

inline constexpr int kConnectTimeoutMs = 3000;
inline constexpr int kFirstReconnectMs = 250;
inline constexpr int kLongestReconnectMs = 4000;
// Bytes taken from the network and not yet read: a tty's own input buffer.
inline constexpr int kRemoteRxQueue = 4096;

CommLine& RemoteCommLine();

}  // namespace platform
