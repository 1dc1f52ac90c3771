// What the driver itself keeps of each terminal from one request to the
// next, beside the terminal's status record (zarnsts.tmp, which holds what a
// series needs across a restart). All of it is lost at a restart, and each
// part then falls back to what the files say. One record a terminal, one
// owner: a new session, or a test's fresh driver, resets them all.
#pragma once

#include "terminal/object_file.h"  // MaxTerminals

#include <array>
#include <cstdint>
#include <string>

namespace zarn::terminal {

// Characters in one "W." reply's entries; their records hold no more bytes.
constexpr int UpdateReplyBudget = 255;

// What the last "W." reply to a terminal sent: the span it covers and the
// records of it that differed, as sent, so that the next request confirms
// them without reading the span again.
struct SentSpan {
    bool valid = false;
    std::array<char, 86> file{};
    long len_rec = 0;
    long from = 0, to = 0;
    int count = 0;
    std::array<long, UpdateReplyBudget> k{};
    std::array<char, UpdateReplyBudget> bytes{};
};

// The reply written last to a terminal's request, for its repeats: how far
// the input had arrived when it went out.
struct ReplyNote {
    std::string request;       // empty: none
    uint64_t arrived_end = 0;  // input stream position when the reply went out
    int64_t noted_ms = 0;      // loop clock at the note
};

struct TerminalState {
    SentSpan last_sent;         // "W."
    bool image_behind = false;  // "C.": its live journal holds records its image lacks
    ReplyNote reply;            // stale repeats

    void Reset() { *this = TerminalState{}; }
};

// Terminal n's record; null for a number outside 0..MaxTerminals-1.
TerminalState* TerminalStateOf(int n);
// Every terminal's record reset.
void ResetTerminalStates();

}  // namespace zarn::terminal
