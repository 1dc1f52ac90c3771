/*
 * Thins out repeated error texts between LogLine and the function that hands them over. Log sends
 * a first occurrence on at once and keeps it in seen_, where later ones only raise a count. One
 * timer drives Report, which turns the counts into summary lines and rearms itself while texts
 * remain.
 */
#include "core/log_repeat.h"

#include "core/log_print.h"
#include "platform/loop/loop.h"

#include <algorithm>
#include <cstring>

namespace zarn::core {

static bool ShowsNothing(const char* text) { return text[std::strspn(text, "\r\n")] == 0; }

void LogRepeats::Log(int priority, const char* text) {
    // A lower number is more severe, so everything milder than an error passes here.
    if (!text || priority > LOG_ERR || ShowsNothing(text)) {
        emit_(priority, text);
        return;
    }
    for (Seen& s : seen_) {
        if (s.priority == priority && s.text == text) {
            ++s.repeats;
            s.last = ++count_;
            return;
        }
    }
    // The oldest entry gives way, reporting its count first so that no repeats are lost.
    if (seen_.size() == kRepeatTexts) {
        ReportOne(seen_.front());
        seen_.erase(seen_.begin());
    }
    seen_.push_back({priority, text, 0, ++count_});
    if (!timer_) timer_ = platform::LoopAfter(kRepeatReportMs, [this] {
        // Cleared first, so Report doesn't cancel the timer that has just fired.
        timer_ = 0;
        Report();
    });
    emit_(priority, text);
}

void LogRepeats::ReportOne(Seen& s) {
    if (s.repeats == 0) return;
    // The text without the line ends and the tab that open or close it.
    size_t begin = s.text.find_first_not_of("\r\n\t");
    size_t end = s.text.find_last_not_of("\r\n");
    std::string line = "messaggio ripetuto " + std::to_string(s.repeats) + (s.repeats == 1 ? " volta: " : " volte: ") +
                       s.text.substr(begin, end + 1 - begin);
    s.repeats = 0;
    emit_(s.priority, line.c_str());
}

void LogRepeats::Report() {
    if (timer_) platform::CancelOnce(timer_);
    timer_ = 0;
    std::vector<Seen> kept;
    for (Seen& s : seen_)
        if (s.repeats != 0) kept.push_back(s);  // one quiet for a whole period is logged in full next time
    std::sort(kept.begin(), kept.end(), [](const Seen& a, const Seen& b) { return a.last < b.last; });
    for (Seen& s : kept) ReportOne(s);
    // Texts kept go on with a count of 0: three repeats give one "3 volte" line, then a silent
    // period drops the text.
    seen_ = std::move(kept);
    if (!seen_.empty()) timer_ = platform::LoopAfter(kRepeatReportMs, [this] {
        timer_ = 0;
        Report();
    });
}

void LogRepeats::Forget() {
    if (timer_) platform::CancelOnce(timer_);
    timer_ = 0;
    seen_.clear();
}

}  // namespace zarn::core
