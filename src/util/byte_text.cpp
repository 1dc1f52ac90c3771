#include "util/byte_text.h"

#include <cstdio>

namespace zarn::util {

void AppendShownByte(std::string& out, unsigned char c) {
    if (ShownAsItIs(c)) {
        out += char(c);
        return;
    }
    char group[8];
    std::snprintf(group, sizeof group, c < 0x20 ? "<%02u>" : "<%03u>", unsigned(c));
    out += group;
}

std::string ShownBytes(const char* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) AppendShownByte(out, (unsigned char)s[i]);
    return out;
}

}  // namespace zarn::util
