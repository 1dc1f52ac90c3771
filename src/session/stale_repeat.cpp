#include "session/stale_repeat.h"

#include "link/link_frame.h"
#include "terminal/object_file.h"
#include "core/log_print.h"
#include "platform/loop/loop_clock.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

using namespace zarn::core;
using namespace zarn::link;
using namespace zarn::terminal;

namespace zarn::session {

namespace {

struct ReplySent {
    std::string request;
    uint64_t arrived_end = 0;  // input stream position when the reply went out
    int64_t noted_ms = 0;      // loop clock at the note
};

// A write this long after its note was held up: no terminal repeats a
// request that fast on purpose, while a stop or a pause lasts seconds.
constexpr int64_t kHeldUpMs = 1000;

std::array<ReplySent, MaxTerminals> replies_sent;

}  // namespace

void NoteReplySent(int n, const char* request) {
    if (n < 0 || n >= MaxTerminals) return;
    replies_sent[size_t(n)] = {request, RxArrivedEnd(), platform::LoopNowMs()};
}

void NoteReplyWritten(int n) {
    if (n < 0 || n >= MaxTerminals) return;
    ReplySent& r = replies_sent[size_t(n)];
    if (!r.request.empty() && platform::LoopNowMs() - r.noted_ms >= kHeldUpMs) r.arrived_end = RxArrivedEnd();
}

bool IsStaleRepeat(int n, const char* request) {
    if (n < 0 || n >= MaxTerminals) return false;
    const ReplySent& r = replies_sent[size_t(n)];
    if (r.request.empty() || RxMessageEnd() > r.arrived_end || r.request != request) return false;
    std::snprintf(Stampa.data(), Stampa.size(), "RX: [%.2d]%s ripetizione gia' servita: scartata", n, request);
    DisplayMessageString(Stampa.data());
    return true;
}

void ForgetRepliesSent() { replies_sent.fill(ReplySent{}); }

}  // namespace zarn::session
