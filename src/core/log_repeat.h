// A failure that comes again and again (at the line's rate, each request
// failing alike) must not fill the disk with its log. An error text logged
// in the last few seconds is not logged again but counted; every
// kRepeatReportMs, by a timer on the loop's clock, each text counted
// meanwhile is reported in one line at its own priority, "messaggio ripetuto
// N volte: TEXT", in the order of their last occurrences (the last line
// tells the state now). A text not seen again in a whole period is
// forgotten: its next occurrence is logged in full. Every other text (the
// "Rx #" line of each frame, a warning that the driver recovered) passes as
// it is, at once, and does not break a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::core {

inline constexpr int kRepeatReportMs = 5000;
inline constexpr size_t kRepeatTexts = 8;  // failure texts followed at once

class LogRepeats {
public:
    using Emit = void (*)(int priority, const char* text);
    explicit LogRepeats(Emit emit) : emit_(emit) {}
    LogRepeats(const LogRepeats&) = delete;
    LogRepeats& operator=(const LogRepeats&) = delete;
    ~LogRepeats() { Forget(); }

    // Emits text unless it repeats a recent failure, which it then counts.
    void Log(int priority, const char* text);
    // Reports the repeats counted so far and forgets the texts that had none.
    void Report();
    // Forgets every text and count (a test's fresh start).
    void Forget();

private:
    struct Seen {
        int priority;
        std::string text;
        unsigned repeats;
        uint64_t last;  // when it last came, in texts logged
    };
    void ReportOne(Seen& s);

    Emit emit_;
    std::vector<Seen> seen_;  // oldest first
    int timer_ = 0;
    uint64_t count_ = 0;
};

// The one instance beneath the log path (LogLine).
LogRepeats& TheLogRepeats();

}  // namespace zarn::core
