// Whether the server of a remote line accepts a connection now, for the
// configuration check: one TCP connection, closed at once; nothing is sent
// (the telnet negotiation is not tried).
#pragma once

#include <string>

namespace platform {

// Empty when a connection to the line's HOST:PORT was accepted within
// timeout_ms (for each address the host has); else why not.
std::string ProbeRemoteLine(const char* path, int timeout_ms);

}  // namespace platform
