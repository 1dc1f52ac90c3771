// The configuration reader: the whole file is read for every lookup, so an
// edited file takes effect at once.
#include "config/config_reader.h"

#include "util/files.h"
#include "util/strings.h"

#include <cctype>
#include <cstring>
#include <vector>

using namespace zarn::util;

namespace zarn::config {

std::array<char, 85> FileConfig{};
std::array<char, 151> ValoreConfigNeb{};
TipoConfigRec ConfigRec{};

// The format stops below 64 KiB; a bigger file is read up to that size.
static constexpr long kMaxConfigBytes = 65535;

// Reads config.neb whole into text, NUL-terminated: one open, its fstat,
// one read. A NUL byte inside stays and ends the search there, as a
// terminator would. False when there is no file to read.
static bool ReadConfigFile(std::vector<char>& text) {
    std::strcpy(FileConfig.data(), "config.neb");
    struct stat st;  // the length from the open's own fstat
    FileHandle f = OpenFileHandle(ToLower(FileConfig.data()), OF_READ_DENYWRITE, FileScope::Anywhere, &st);
    if (!f.is_open()) return false;
    long n = long(st.st_size);
    if (n > kMaxConfigBytes) n = kMaxConfigBytes;
    text.assign(size_t(n) + 1, 0);
    long got = ReadAt(f.fd(), text.data(), n, 1);
    if (got < 0) return false;
    text[size_t(got)] = 0;
    return true;
}

namespace {

unsigned char FoldUpper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// The key, without regard to case, at text + m.
bool KeyAt(const char* text, size_t m, const char* key, size_t L, unsigned long& steps) {
    for (size_t i = 0; i < L; ++i) {
        ++steps;
        unsigned char c = (unsigned char)text[m + i];
        if (c == 0 || FoldUpper(c) != FoldUpper((unsigned char)key[i])) return false;
    }
    return true;
}

// The value starts with "scheme:" and c is the "//" right after it.
bool AfterScheme(const char* V, const char* c) {
    if (c == V || c[-1] != ':' || c - 1 == V) return false;
    for (const char* p = V; p < c - 1; ++p)
        if (!std::isalnum((unsigned char)*p)) return false;
    return true;
}

char* LookUp(const char* MessaggioNeb, char* Valore, unsigned Valore_size, bool keep_scheme) {
    if (Valore_size == 0) return Valore;
    Valore[0] = 0;
    std::vector<char> text;
    if (!ReadConfigFile(text)) return Valore;
    return FindConfigValue(text.data(), MessaggioNeb, Valore, Valore_size, nullptr, keep_scheme);
}

}  // namespace

char* FindConfigValue(const char* text, const char* key, char* Valore, unsigned Valore_size,
                      unsigned long* steps_out, bool keep_scheme) {
    unsigned long steps = 0;
    if (Valore_size == 0) return Valore;
    Valore[0] = 0;
    size_t L = std::strlen(key);
    // A key starts its line: only blanks stand between the line's start and
    // it. Kept up to date while m moves on, rather than looked for backwards
    // from every occurrence.
    bool line_blank_so_far = true;
    // The first non-blank at or after m + L; it only moves forwards, as m
    // does, so a run of blanks is walked once however many candidates it
    // holds.
    size_t after = 0;
    for (size_t m = 0; L > 0 && text[m]; ++m) {
        ++steps;
        if (line_blank_so_far && KeyAt(text, m, key, L, steps)) {
            if (after < m + L) after = m + L;
            while (text[after] && IsBlank((unsigned char)text[after])) {
                ++steps;
                ++after;
            }
            if (text[after] == '=') {
                const char* V = text + after + 1;
                while (*V && IsBlank((unsigned char)*V)) {
                    ++steps;
                    ++V;
                }
                // Copy to the line end or a comment; a longer value is cut to fit.
                unsigned n = 0;
                for (const char* c = V; *c && *c != '\r' && *c != '\n'; ++c) {
                    ++steps;
                    if (c[0] == '/' && (c[1] == '*' || c[1] == '/') && !(keep_scheme && c[1] == '/' && AfterScheme(V, c)))
                        break;
                    if (n + 1 < Valore_size) Valore[n++] = *c;
                }
                while (n > 0 && IsBlank((unsigned char)Valore[n - 1])) --n;
                Valore[n] = 0;
                break;
            }
        }
        unsigned char c = (unsigned char)text[m];
        if (c == '\n') {
            line_blank_so_far = true;
        } else if (!IsBlank(c)) {
            // No key starts in the rest of this line: on to its end.
            line_blank_so_far = false;
            const char* end = std::strchr(text + m + 1, '\n');
            if (!end) break;
            m = size_t(end - text) - 1;
        }
    }
    if (steps_out) *steps_out = steps;
    return Valore;
}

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

}  // namespace zarn::config
