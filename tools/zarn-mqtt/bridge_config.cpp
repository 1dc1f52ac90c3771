/*
 * Turns a "key = value" file into a BridgeConfig and refuses settings that do not fit together.
 * ReadBridgeConfig stores each value through tables of pointers into the caller's struct, and
 * checks across keys start only after the whole file is read, so keys may come in any order.
 * ParseUrl then derives host, port and TLS from the broker address, and ReadPassword takes the
 * password from a file of its own. The first problem found ends the work with one line in *why;
 * the struct may be partly filled by then.
 */
#include "bridge_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    // A string of blanks alone has no first character to keep and gives an empty one. '\r' is in
    // the set for files with CRLF line ends.
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

bool Number(const std::string& v, int lo, int hi, int* out) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v.c_str(), &end, 10);
    // *end rejects trailing text such as "30s", errno a value too large for long. *out is written
    // only on success, so a default survives a bad value.
    if (v.empty() || *end || errno || n < lo || n > hi) return false;
    *out = int(n);
    return true;
}

// A topic level of our own: no wildcard, no separator, not empty.
bool PlainLevel(const std::string& s, bool slashes) {
    if (s.empty()) return false;
    for (char c : s)
        if (c == '+' || c == '#' || c == 0 || (!slashes && c == '/')) return false;
    // With slashes allowed "plant/a" passes, but "/plant" and "plant/" do not: Topic() adds its
    // own separators, and these would make empty levels.
    return s.front() != '/' && s.back() != '/';
}

bool ParseUrl(BridgeConfig* c, std::string* why) {
    std::string u = c->broker_url, rest;
    if (u.rfind("mqtts://", 0) == 0) {
        c->tls = true;
        rest = u.substr(8);
    } else if (u.rfind("mqtt://", 0) == 0) {
        c->tls = false;
        rest = u.substr(7);
    } else {
        *why = "broker: \"" + u + "\" is neither mqtts://HOST[:PORT] nor mqtt://HOST[:PORT]";
        return false;
    }
    // The scheme's usual port goes in first; Number overwrites it only when the address names one.
    c->port = c->tls ? 8883 : 1883;
    size_t colon = rest.rfind(':');
    if (!rest.empty() && rest[0] == '[') {  // [::1]:port
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            *why = "broker: unclosed '[' in \"" + u + "\"";
            return false;
        }
        // For "[::1]:8884" close is 4, so the host is "::1" and the colon at 5 starts the port.
        // Without a port, rest[close + 1] may be the string's end, which reads as a zero
        // character.
        c->host = rest.substr(1, close - 1);
        colon = rest[close + 1] == ':' ? close + 1 : std::string::npos;
    } else {
        // Without a colon the count is npos, and the whole rest is the host.
        c->host = rest.substr(0, colon);
    }
    if (colon != std::string::npos && !Number(rest.substr(colon + 1), 1, 65535, &c->port)) {
        *why = "broker: bad port in \"" + u + "\"";
        return false;
    }
    if (c->host.empty() || c->host.find('/') != std::string::npos) {
        *why = "broker: no host in \"" + u + "\"";
        return false;
    }
    return true;
}

// The password file: one line, readable by its owner (the service user) only.
bool ReadPassword(BridgeConfig* c, std::string* why) {
    struct stat st;
    if (stat(c->password_file.c_str(), &st) != 0) {
        *why = "password_file " + c->password_file + ": " + std::strerror(errno);
        return false;
    }
    if (st.st_mode & 077) {
        *why = "password_file " + c->password_file + " is open to group or others: chmod 600 it";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *why = "password_file " + c->password_file + " is not owned by the user zarn-mqtt runs as";
        return false;
    }
    std::ifstream in(c->password_file);
    std::getline(in, c->password);
    if (!c->password.empty() && c->password.back() == '\r') c->password.pop_back();
    // A file that cannot be opened leaves the stream failed without end of file. An empty file
    // does reach its end, and passes with an empty password.
    if (!in && !in.eof()) {
        *why = "password_file " + c->password_file + ": cannot be read";
        return false;
    }
    return true;
}

}  // namespace

bool ReadBridgeConfig(const std::string& path, BridgeConfig* c, std::string* why) {
    std::ifstream in(path);
    if (!in) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        size_t hash = line.find('#');
        // This cuts at the first '#' wherever it stands, so no value can hold one.
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        std::string where = path + ":" + std::to_string(n) + ": ";
        if (eq == std::string::npos) {
            *why = where + "\"key = value\" expected";
            return false;
        }
        // Only the first '=' splits: "username = a=b" gives the value "a=b".
        std::string k = Trim(line.substr(0, eq)), v = Trim(line.substr(eq + 1));
        struct NumberKey {
            const char* key;
            int* to;
            int lo, hi;
        } numbers[] = {
            {"status_interval_ms", &c->status_interval_ms, 100, 3600000},
            {"keepalive", &c->keepalive_s, 5, 3600},
            {"connect_timeout_ms", &c->connect_timeout_ms, 100, 600000},
            {"retry_min_ms", &c->retry_min_ms, 10, 600000},
            {"retry_max_ms", &c->retry_max_ms, 10, 3600000},
            {"dde_timeout_ms", &c->dde_timeout_ms, 1000, 600000},
        };
        struct TextKey {
            const char* key;
            std::string* to;
        } texts[] = {
            {"broker", &c->broker_url},   {"client_id", &c->client_id},     {"topic_prefix", &c->topic_prefix},
            {"site", &c->site},           {"ca_file", &c->ca_file},         {"cert_file", &c->cert_file},
            {"key_file", &c->key_file},   {"username", &c->username},       {"password_file", &c->password_file},
            {"service", &c->service},     {"spool_dir", &c->spool_dir},     {"status_file", &c->status_file},
        };
        bool known = false;
        // A key given twice is simply stored twice, so the last line wins.
        for (auto& t : texts)
            if (k == t.key) {
                *t.to = v;
                known = true;
            }
        for (auto& t : numbers)
            if (k == t.key) {
                if (!Number(v, t.lo, t.hi, t.to)) {
                    *why = where + k + ": a number from " + std::to_string(t.lo) + " to " + std::to_string(t.hi) +
                           " expected";
                    return false;
                }
                known = true;
            }
        if (!known) {
            *why = where + "unknown key \"" + k + "\"";
            return false;
        }
    }
    if (c->broker_url.empty()) {
        *why = path + ": broker missing";
        return false;
    }
    // This must come before the ca_file check below, which depends on the tls flag set here.
    if (!ParseUrl(c, why)) return false;
    if (!PlainLevel(c->site, false)) {
        *why = path + ": site missing, or holds '/', '+' or '#'";
        return false;
    }
    if (!PlainLevel(c->topic_prefix, true)) {
        *why = path + ": topic_prefix empty, or holds '+' or '#'";
        return false;
    }
    if (c->tls && c->ca_file.empty()) {
        *why = path + ": ca_file missing (TLS needs the broker's CA; mqtt:// in broker for plain TCP)";
        return false;
    }
    if (c->cert_file.empty() != c->key_file.empty()) {
        *why = path + ": cert_file and key_file go together";
        return false;
    }
    // The upper bound gives way: retry_min_ms = 60000 with the default maximum of 30000 makes both
    // 60000.
    if (c->retry_max_ms < c->retry_min_ms) c->retry_max_ms = c->retry_min_ms;
    // The site has passed PlainLevel by now, so the default id never ends in an empty name.
    if (c->client_id.empty()) c->client_id = "zarn-mqtt-" + c->site;
    if (!c->password_file.empty() && !ReadPassword(c, why)) return false;
    if (!c->password_file.empty() && c->username.empty()) {
        *why = path + ": password_file without username";
        return false;
    }
    return true;
}
