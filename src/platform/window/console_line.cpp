/*
 * Builds a console line front to back in one string: the optional priority and time stamp first,
 * then the text between its outer line ends, byte by byte. ConsoleLine takes the format as an
 * argument, so a caller that wants the shared settings passes ConsoleLineFormat().
 */
#include "platform/window/console_line.h"

#include "util/byte_text.h"

#include <cstdio>
#include <cstring>

namespace platform {

static bool IsLineEnd(unsigned char c) { return c == '\r' || c == '\n'; }

std::string ConsoleLine(const char* text, int priority, const ConsoleFormat& format, long long now_ms) {
    std::string out;
    if (format.priorities) {
        char prefix[8];
        // The mask leaves one digit, so the prefix fits its buffer: 11 is written as "<3>".
        std::snprintf(prefix, sizeof prefix, "<%d>", priority & 7);
        out += prefix;
    }
    if (format.timestamps) {
        time_t secs = time_t(now_ms / 1000);
        struct tm local {};
        localtime_r(&secs, &local);
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                      int(now_ms % 1000));
        out += stamp;
    }
    // Null counts as empty, and unsigned bytes make 0xE8 read as 232, not as a negative value.
    const unsigned char* begin = reinterpret_cast<const unsigned char*>(text ? text : "");
    const unsigned char* end = begin + std::strlen(reinterpret_cast<const char*>(begin));
    while (begin < end && IsLineEnd(*begin)) ++begin;
    while (end > begin && IsLineEnd(end[-1])) --end;
    for (const unsigned char* p = begin; p < end; ++p) {
        if (*p == '\t')
            out += "   ";
        else
            zarn::util::AppendShownByte(out, *p);
    }
    return out;
}

ConsoleFormat& ConsoleLineFormat() {
    static ConsoleFormat format;
    return format;
}

}  // namespace platform
