#include "platform/serial/comm_remote_url.h"

#include <cstring>

namespace platform {
namespace {

constexpr const char kTelnet[] = "rfc2217://";
constexpr const char kRaw[] = "tcp://";

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

bool HostCharsOk(const std::string& host, bool v6) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
        if (v6) ok = ok || c == ':' || c == '%' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool IsRemotePath(const char* path) { return path && (StartsWith(path, kTelnet) || StartsWith(path, kRaw)); }

bool ParseRemoteAddress(const char* path, RemoteAddress* out) {
    if (!IsRemotePath(path)) return false;
    RemoteAddress a;
    a.telnet = StartsWith(path, kTelnet);
    std::string rest = path + std::strlen(a.telnet ? kTelnet : kRaw);
    size_t colon;
    bool v6 = !rest.empty() && rest[0] == '[';
    if (v6) {
        size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        a.host = rest.substr(1, close - 1);
        colon = close + 1;
        if (a.host.find(':') == std::string::npos) return false;
    } else {
        colon = rest.find(':');
        if (colon == std::string::npos || rest.find(':', colon + 1) != std::string::npos) return false;
        a.host = rest.substr(0, colon);
    }
    if (!HostCharsOk(a.host, v6)) return false;
    a.port = rest.substr(colon + 1);
    if (a.port.empty() || a.port.size() > 5) return false;
    unsigned long n = 0;
    for (char c : a.port) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + unsigned(c - '0');
    }
    if (n == 0 || n > 65535) return false;
    *out = a;
    return true;
}

}  // namespace platform
