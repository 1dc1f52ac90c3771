// The names of remote lines: "rfc2217://HOST:PORT" (telnet with the
// COM-PORT option) and "tcp://HOST:PORT" (raw bytes). HOST is an IPv4
// address, an IPv6 address in brackets, or a host name.
#pragma once

#include <string>

namespace platform {

struct RemoteAddress {
    bool telnet = false;  // rfc2217://
    std::string host;     // without brackets
    std::string port;     // 1 to 65535, digits only
};

// True when path names a remote line (by its scheme alone).
bool IsRemotePath(const char* path);
// Takes path apart; false when it is not a well-formed remote line name.
bool ParseRemoteAddress(const char* path, RemoteAddress* out);
// What makes a line name that starts "scheme://" malformed (an unknown
// scheme, no port, an unclosed IPv6 bracket...); nullptr for a well-formed
// remote name and for a device path.
const char* LineNameFault(const char* path);

}  // namespace platform
