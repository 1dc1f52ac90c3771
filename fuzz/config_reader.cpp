// The configuration lookup against a small model of its rules, written the
// plain way (every case-blind occurrence of the key, looked back from to its
// line's start), and its work against the text's length.
//
// Input: a key length byte (low 5 bits), the key, then the file's text.
#include "fuzz_support.h"

#include "config/config_reader.h"
#include "util/strings.h"

#include <cstring>

using namespace zarn::util;
using namespace zarn::config;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

namespace {

char Up(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string Model(const std::string& text, const std::string& key, size_t room) {
    if (key.empty()) return "";
    for (size_t m = 0; m + key.size() <= text.size(); ++m) {
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i) same = Up(text[m + i]) == Up(key[i]);
        if (!same) continue;
        size_t p = m;
        bool starts = true;
        while (p > 0 && text[p - 1] != '\n') {
            if (!IsBlank((unsigned char)text[p - 1])) {
                starts = false;
                break;
            }
            --p;
        }
        if (!starts) continue;
        size_t q = m + key.size();
        while (q < text.size() && IsBlank((unsigned char)text[q])) ++q;
        if (q >= text.size() || text[q] != '=') continue;
        size_t v = q + 1;
        while (v < text.size() && IsBlank((unsigned char)text[v])) ++v;
        std::string value;
        for (size_t c = v; c < text.size() && text[c] != '\r' && text[c] != '\n'; ++c) {
            if (text[c] == '/' && c + 1 < text.size() && (text[c + 1] == '*' || text[c + 1] == '/')) break;
            if (value.size() + 1 < room) value += text[c];
        }
        while (!value.empty() && IsBlank((unsigned char)value.back())) value.pop_back();
        return value;
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    std::string key = in.Bytes(in.Byte() & 0x1F);
    std::string text = in.Bytes(4096);  // the model is quadratic: kept short
    key = key.substr(0, key.find('\0'));
    text = text.substr(0, text.find('\0'));
    char value[151];
    unsigned long steps = 0;
    FindConfigValue(text.c_str(), key.c_str(), value, sizeof value, &steps);
    std::string want = Model(text, key, sizeof value);
    FUZZ_CHECK(want == value, "key [%s]: model [%s], lookup [%s]", key.c_str(), want.c_str(), value);
    FUZZ_CHECK(steps <= (key.size() + 3) * (text.size() + 8), "%lu steps on %zu bytes", steps, text.size());
    return 0;
}
