// The form of one line the console writes for a service manager or a file:
// one text is one line, whatever it holds.
//
// - Line ends (CR, LF) that open or close the text are dropped: each text
//   is its own line already.
// - TAB is three blanks, as the log window shows it.
// - Every other byte below 0x20 is "<NN>", its value in two decimal digits,
//   as the log window shows control bytes ("<13>" for CR inside a text);
//   every byte from 0x7F up is "<NNN>", its value in three decimal digits
//   ("<232>" for 0xE8). The line is then plain ASCII, so valid UTF-8, and
//   never breaks in two.
// - With priorities (under systemd, JOURNAL_STREAM set) the line opens with
//   the text's syslog priority, "<3>" for an error, "<4>" a warning, "<5>" a
//   notice, "<6>" the rest, as sd-daemon(3) reads them.
// - With time stamps the line (after the priority) opens with the local
//   time "YYYY-MM-DD HH:MM:SS.mmm ".
#pragma once

#include <ctime>
#include <string>

namespace platform {

struct ConsoleFormat {
    bool priorities = false;
    bool timestamps = false;
};

// The line for text (without its final line feed). priority: 0..7, as
// syslog(3) numbers them. now_ms: the time of day
// as milliseconds since the epoch, used only with time stamps.
std::string ConsoleLine(const char* text, int priority, const ConsoleFormat& format, long long now_ms);

// The format in use by the console, and how it is set at start-up.
ConsoleFormat& ConsoleLineFormat();

}  // namespace platform
