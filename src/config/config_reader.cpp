// The configuration reader: the whole file is read for every lookup, so an
// edited file takes effect at once.
#include "config/config_reader.h"

#include <cctype>

#include "util/files.h"
#include "util/strings.h"

#include <cctype>
#include <cstring>
#include <vector>

std::array<char, 85> FileConfig{};
std::array<char, 151> ValoreConfigNeb{};
TipoConfigRec ConfigRec{};

// The format stops below 64 KiB; a bigger file is read up to that size.
static constexpr long kMaxConfigBytes = 65535;

// Reads config.neb whole into text, NUL-terminated: one open, one length,
// one read (it is read for every lookup, also for every controller question).
// A NUL byte inside stays and ends the search there, as a terminator would.
static bool ReadConfigFile(std::vector<char>& text) {
    std::strcpy(FileConfig.data(), "config.neb");
    int fd = OpenFile(ToLower(FileConfig.data()), OF_READ_DENYWRITE);
    if (fd < 0) return false;
    long n = LenOfFile(fd);
    if (n > kMaxConfigBytes) n = kMaxConfigBytes;
    long got = -1;
    if (n >= 0) {
        text.assign(size_t(n) + 1, 0);
        got = ReadAt(fd, text.data(), n, 1);
    }
    CloseFile(fd);
    if (got < 0) return false;
    text[size_t(got)] = 0;
    return true;
}

// The occurrence at m starts its line: only blanks stand between the line's
// start and m.
static bool StartsLine(const char* text, const char* m) {
    for (const char* p = m; p > text;) {
        --p;
        if (*p == '\n') return true;
        if (!IsBlank((unsigned char)*p)) return false;
    }
    return true;
}

namespace {

// The value starts with "scheme:" and c is the "//" right after it.
bool AfterScheme(const char* V, const char* c) {
    if (c == V || c[-1] != ':' || c - 1 == V) return false;
    for (const char* p = V; p < c - 1; ++p)
        if (!std::isalnum((unsigned char)*p)) return false;
    return true;
}

char* LookUp(const char* MessaggioNeb, char* Valore, unsigned Valore_size, bool keep_scheme) {
    if (Valore_size == 0) return Valore;
    size_t L = std::strlen(MessaggioNeb);
    Valore[0] = 0;
    std::vector<char> text;
    if (!ReadConfigFile(text)) return Valore;

    const char* P = text.data();
    while (*P) {
        const char* M = strstrIgnoreCase(P, MessaggioNeb);
        if (!M) break;
        if (!StartsLine(text.data(), M)) {
            P = M + 1;
            continue;
        }
        const char* Q = M + L;
        while (*Q && IsBlank((unsigned char)*Q)) ++Q;
        if (*Q != '=') {
            P = M + 1;
            continue;
        }
        const char* V = Q + 1;
        while (*V && IsBlank((unsigned char)*V)) ++V;
        // Copy to the line end or a comment; a longer value is cut to fit.
        unsigned n = 0;
        for (const char* c = V; *c && *c != '\r' && *c != '\n'; ++c) {
            if (c[0] == '/' && (c[1] == '*' || c[1] == '/') && !(keep_scheme && c[1] == '/' && AfterScheme(V, c)))
                break;
            if (n + 1 < Valore_size) Valore[n++] = *c;
        }
        while (n > 0 && IsBlank((unsigned char)Valore[n - 1])) --n;
        Valore[n] = 0;
        break;
    }
    return Valore;
}

}  // namespace

char* GestSetupNeb(const char* MessaggioNeb, char* Valore, unsigned Valore_size) {
    return LookUp(MessaggioNeb, Valore, Valore_size, false);
}

char* GestSetupNebLine(const char* MessaggioNeb, char* Valore, unsigned Valore_size) {
    return LookUp(MessaggioNeb, Valore, Valore_size, true);
}

int16_t ConfigNumber(const char* value) {
    const char* p = value;
    while (*p && IsBlank((unsigned char)*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > 1000000000L) v = 1000000000L;  // far out of range: keep it bounded
    }
    if (negative) v = -v;
    // Kept in 16 bits, as the record's fields are.
    return int16_t(uint16_t(uint32_t(v) & 0xFFFF));
}
