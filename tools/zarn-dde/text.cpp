/*
 * Converts between data bytes and printable lines, with '<' and unprintable bytes written as <xx>,
 * so that a line shown by VisibleText can be given to InputToData again.
 */
#include "zarn_dde_tool.h"

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string VisibleText(const std::string& bytes, bool raw) {
    size_t end = bytes.find('\0');
    std::string text = bytes.substr(0, end);
    if (raw) return text;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        // '<' is escaped too, or a literal "<41>" would read back as "A". A newline becomes
        // "<0a>".
        if (c < 0x20 || c == '<' || c >= 0x7F) {
            out += '<';
            out += hex[c >> 4];
            out += hex[c & 15];
            out += '>';
        } else {
            out += char(c);
        }
    }
    return out;
}

bool InputToData(const std::string& line, bool raw, std::string* data) {
    data->clear();
    for (size_t i = 0; i < line.size(); i++) {
        int hi, lo;
        // An incomplete or non-hex group such as "<4>" or "<zz>" stays literal text.
        if (!raw && line[i] == '<' && i + 3 < line.size() && line[i + 3] == '>' &&
            (hi = HexDigit(line[i + 1])) >= 0 && (lo = HexDigit(line[i + 2])) >= 0) {
            data->push_back(char(hi * 16 + lo));
            i += 3;
        } else {
            data->push_back(line[i]);
        }
    }
    data->push_back('\0');
    return data->size() <= 65000;
}
