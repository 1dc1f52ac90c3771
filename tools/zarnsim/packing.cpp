#include "packing.h"

#include <algorithm>

namespace sim {

namespace {

constexpr char kControl = 0x10;
constexpr char kLowHigh = 0x14;
constexpr char kHigh = 0x12;
constexpr char kEnding = 0x17;
constexpr size_t kLongestCount = 12;  // 0x0D would be a CR on the line

// The one or two bytes that stand for b.
std::string Form(unsigned char b) {
    if (b >= 0x20 && b <= 0x7F) return std::string(1, char(b));
    if (b < 0x20) return {kControl, char(b | 0x20)};
    if (b < 0xA0) return {kLowHigh, char((b & 0x1F) | 0x20)};
    return {kHigh, char(b & 0x7F)};
}

bool IsEnding(const std::string& s, size_t at) {
    return at + 3 <= s.size() && s[at] == '@' && s[at + 1] == '\r' && s[at + 2] == '\n';
}

}  // namespace

std::string Pack(const std::string& bytes, size_t room, bool ending, PackStatus* status) {
    std::string out;
    size_t at = 0;
    while (at < bytes.size()) {
        const unsigned char b = static_cast<unsigned char>(bytes[at]);
        const std::string form = Form(b);
        if (out.size() + form.size() > room) break;
        unsigned char last = b;  // what a count after it repeats
        if (ending && IsEnding(bytes, at)) {
            out += kEnding;
            at += 3;
            last = '\n';
        } else {
            out += form;
            at++;
        }
        if (last >= 0x80) continue;  // high bytes are never counted
        // Counts of 2 to 12; a single repeat goes out as a byte of its own.
        while (out.size() < room) {
            size_t run = 0;
            while (run < kLongestCount && at + run < bytes.size() && bytes[at + run] == char(last)) run++;
            if (run < 2) break;
            out += char(run);
            at += run;
        }
    }
    if (status) status->taken = at;
    return out;
}

std::string Unpack(const std::string& packed, size_t room) {
    std::string out;
    bool any = false;  // a count before the first byte repeats nothing
    size_t at = 0;
    while (at < packed.size() && packed[at] != '\0' && out.size() < room) {
        const unsigned char b = static_cast<unsigned char>(packed[at++]);
        if (b >= 0x02 && b <= 0x0F) {
            if (any) out.append(std::min<size_t>(b, room - out.size()), out.back());
        } else if (b == kControl || b == kLowHigh || b == kHigh) {
            if (at >= packed.size() || packed[at] == '\0') break;  // an escape at the end is dropped
            const unsigned char x = static_cast<unsigned char>(packed[at++]);
            unsigned char v = b == kControl ? x & 0xDF : b == kLowHigh ? (x | 0x80) & 0xDF : x | 0x80;
            if (b == kControl && v == 0) v = ' ';
            out += char(v);
            any = true;
        } else if (b == kEnding) {
            if (room - out.size() < 3) break;
            out += "@\r\n";
            any = true;
        } else {
            out += char(b);
            any = true;
        }
    }
    return out;
}

}  // namespace sim
