/*
 * Judges a line name by its text alone and splits a remote one into host and port; the network is
 * not touched. The scheme is tested first, because the parser takes a known one for granted. One
 * parser serves both public uses: it fills in the address, or returns the message that says what
 * is wrong with the name.
 */
#include "platform/serial/comm_remote_url.h"

#include <cctype>
#include <cstring>

namespace platform {
namespace {

constexpr const char kTelnet[] = "rfc2217://";
constexpr const char kRaw[] = "tcp://";

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The ranges are spelled out so that the locale plays no part. Inside brackets ':' separates the
// groups and '%' starts a zone, as in fe80::1%eth0.
bool HostCharsOk(const std::string& host, bool v6) {
    if (host.size() > 253) return false;
    for (char c : host) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
        if (v6) ok = ok || c == ':' || c == '%' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// "scheme://" at the start: letters, digits, '+', '-', '.' after a letter.
bool HasScheme(const char* path) {
    // isalpha is undefined for a negative char, hence the cast. A device path such as /dev/ttyS0
    // already fails here on its '/'.
    if (!path || !std::isalpha((unsigned char)path[0])) return false;
    const char* p = path;
    while (std::isalnum((unsigned char)*p) || *p == '+' || *p == '-' || *p == '.') ++p;
    return std::strncmp(p, "://", 3) == 0;
}

// Takes a name with a known scheme apart; what is wrong with it, or
// nullptr when it is well formed (then *out holds it).
const char* Parse(const char* path, RemoteAddress* out) {
    RemoteAddress a;
    a.telnet = StartsWith(path, kTelnet);
    std::string rest = path + std::strlen(a.telnet ? kTelnet : kRaw);
    size_t colon;
    bool v6 = !rest.empty() && rest[0] == '[';
    if (v6) {
        size_t close = rest.find(']');
        if (close == std::string::npos) return "the IPv6 address has no closing ']' (HOST:PORT, an IPv6 address as [::1]:PORT)";
        if (close + 1 >= rest.size()) return "no port after the IPv6 address (HOST:PORT, an IPv6 address as [::1]:PORT)";
        if (rest[close + 1] != ':') return "text after the IPv6 address's ']' that is not ':PORT'";
        a.host = rest.substr(1, close - 1);
        colon = close + 1;
        if (a.host.find(':') == std::string::npos) return "brackets around a host that is no IPv6 address";
    } else {
        colon = rest.find(':');
        if (colon == std::string::npos) return "no port (HOST:PORT)";
        // A second ':' means an IPv6 address without brackets, where the port could not be told
        // from the last group.
        if (rest.find(':', colon + 1) != std::string::npos)
            return "more than one ':' (HOST:PORT, an IPv6 address in brackets as [::1]:PORT)";
        a.host = rest.substr(0, colon);
    }
    if (a.host.empty()) return "no host before the port (HOST:PORT)";
    if (!HostCharsOk(a.host, v6)) return "the host holds characters other than letters, digits, '.' and '-'";
    a.port = rest.substr(colon + 1);
    if (a.port.empty()) return "no port after the ':' (HOST:PORT)";
    // Leading zeros count too: "00080" passes, "000080" does not.
    if (a.port.size() > 5) return "the port is not a number from 1 to 65535";
    unsigned long n = 0;
    for (char c : a.port) {
        if (c < '0' || c > '9') return "the port is not a number from 1 to 65535";
        if (n <= 65535) n = n * 10 + unsigned(c - '0');
    }
    if (n == 0 || n > 65535) return "the port is not a number from 1 to 65535";
    *out = a;
    return nullptr;
}

}  // namespace

bool IsRemotePath(const char* path) { return path && (StartsWith(path, kTelnet) || StartsWith(path, kRaw)); }

bool ParseRemoteAddress(const char* path, RemoteAddress* out) {
    // Parse writes *out as its last step, so a refused name leaves the caller's address as it was.
    return IsRemotePath(path) && Parse(path, out) == nullptr;
}

const char* LineNameFault(const char* path) {
    if (!HasScheme(path)) return nullptr;
    if (!IsRemotePath(path)) return "unknown scheme: a remote line is rfc2217://HOST:PORT or tcp://HOST:PORT";
    RemoteAddress a;
    return Parse(path, &a);
}

}  // namespace platform
