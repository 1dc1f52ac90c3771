#include "session/stale_repeat.h"

#include "link/link_frame.h"
#include "terminal/terminal_state.h"
#include "core/log_print.h"
#include "platform/loop/loop_clock.h"

#include <cstdint>
#include <cstdio>


namespace zarn::session {

namespace {

// A write this long after its note was held up: no terminal repeats a
// request that fast on purpose, while a stop or a pause lasts seconds.
constexpr int64_t kHeldUpMs = 1000;

}  // namespace

void NoteReplySent(int n, const char* request) {
    if (terminal::TerminalState* t = terminal::TerminalStateOf(n)) t->reply = {request, link::RxArrivedEnd(), platform::LoopNowMs()};
}

void NoteReplyWritten(int n) {
    terminal::TerminalState* t = terminal::TerminalStateOf(n);
    if (!t) return;
    terminal::ReplyNote& r = t->reply;
    if (!r.request.empty() && platform::LoopNowMs() - r.noted_ms >= kHeldUpMs) r.arrived_end = link::RxArrivedEnd();
}

bool IsStaleRepeat(int n, const char* request) {
    const terminal::TerminalState* t = terminal::TerminalStateOf(n);
    if (!t) return false;
    const terminal::ReplyNote& r = t->reply;
    if (r.request.empty() || link::RxMessageEnd() > r.arrived_end || r.request != request) return false;
    std::snprintf(core::Stampa.data(), core::Stampa.size(), "RX: [%.2d]%s ripetizione gia' servita: scartata", n, request);
    core::DisplayMessageString(core::Stampa.data());
    return true;
}

}  // namespace zarn::session
