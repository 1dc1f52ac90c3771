#include "session/stale_repeat.h"

#include "link/link_frame.h"
#include "terminal/terminal_state.h"
#include "core/log_print.h"
#include "platform/loop/loop_clock.h"

#include <cstdint>
#include <cstdio>

using namespace zarn::core;
using namespace zarn::link;
using namespace zarn::terminal;

namespace zarn::session {

namespace {

// A write this long after its note was held up: no terminal repeats a
// request that fast on purpose, while a stop or a pause lasts seconds.
constexpr int64_t kHeldUpMs = 1000;

}  // namespace

void NoteReplySent(int n, const char* request) {
    if (TerminalState* t = TerminalStateOf(n)) t->reply = {request, RxArrivedEnd(), platform::LoopNowMs()};
}

void NoteReplyWritten(int n) {
    TerminalState* t = TerminalStateOf(n);
    if (!t) return;
    ReplyNote& r = t->reply;
    if (!r.request.empty() && platform::LoopNowMs() - r.noted_ms >= kHeldUpMs) r.arrived_end = RxArrivedEnd();
}

bool IsStaleRepeat(int n, const char* request) {
    const TerminalState* t = TerminalStateOf(n);
    if (!t) return false;
    const ReplyNote& r = t->reply;
    if (r.request.empty() || RxMessageEnd() > r.arrived_end || r.request != request) return false;
    std::snprintf(Stampa.data(), Stampa.size(), "RX: [%.2d]%s ripetizione gia' servita: scartata", n, request);
    DisplayMessageString(Stampa.data());
    return true;
}

}  // namespace zarn::session
