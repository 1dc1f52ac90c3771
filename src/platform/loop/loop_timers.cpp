// Timers on the loop's clock. Every deadline lives in one table; on the real
// clock one Qt timer wakes the loop at the earliest, on a driven clock the
// clock's owner runs them as it moves time on.
#include "platform/loop/loop.h"
#include "platform/loop/loop_timers.h"

#include <QCoreApplication>
#include <QTimer>

#include <map>
#include <memory>

namespace platform {
namespace {

class RealClock : public LoopClock {
public:
    int64_t NowMs() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    std::time_t TimeOfDay() override { return std::time(nullptr); }
    int64_t TimeOfDayMs() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    void SleepFor(int ms) override {
        if (ms <= 0) return;
        timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
};

RealClock real_clock;
LoopClock* clock_now = &real_clock;

struct Timer {
    int64_t due = 0;
    int period_ms = 0;  // 0: once
    uint64_t seq = 0;   // when it was set: a timer set while timers run waits for the next round
    std::function<void()> fn;
};
std::map<int, Timer> table;
int next_id = 1;
uint64_t next_seq = 1;

std::map<std::pair<Hwnd, int>, int> window_timers;  // SetTimer's (window, id) -> table id

int turn_depth = 0;   // turns running, one inside another
int64_t turn_ms = 0;  // the time the running turn reads

bool Driven() { return clock_now != &real_clock; }

// The one Qt timer, armed for the earliest deadline while the clock is real.
QTimer* wake = nullptr;

void Arm() {
    if (!QCoreApplication::instance()) return;
    if (!wake) {
        wake = new QTimer;
        wake->setSingleShot(true);
        wake->setTimerType(Qt::PreciseTimer);
        QObject::connect(wake, &QTimer::timeout, [] { loop_detail::RunDueTimers(); });
    }
    if (Driven() || table.empty()) {
        wake->stop();
        return;
    }
    int64_t first = table.begin()->second.due;
    for (auto& [id, t] : table) first = std::min(first, t.due);
    int64_t left = first - clock_now->NowMs();
    wake->start(int(std::max<int64_t>(0, std::min<int64_t>(left, 1 << 30))));
}

// The timer due first by `by` among those set before `round` (ties: the
// one set first); 0 when none.
int FirstDue(int64_t by, uint64_t round) {
    int best = 0;
    const Timer* b = nullptr;
    for (auto& [id, t] : table) {
        if (t.due > by || t.seq >= round) continue;
        if (!b || t.due < b->due || (t.due == b->due && t.seq < b->seq)) {
            best = id;
            b = &t;
        }
    }
    return best;
}

void Fire(int id) {
    Timer& t = table[id];
    if (t.period_ms > 0) {
        int64_t now = clock_now->NowMs();
        t.due += t.period_ms;
        if (t.due <= now) t.due = now + t.period_ms;  // far behind: no burst of catch-up ticks
        t.seq = next_seq++;
        std::function<void()> fn = t.fn;  // it may be killed while it runs
        fn();
    } else {
        // Dropped before the call, so that fn may set it again.
        std::function<void()> fn = std::move(t.fn);
        table.erase(id);
        fn();
    }
}

void RunPosted() {
    if (QCoreApplication::instance()) QCoreApplication::sendPostedEvents();
}

}  // namespace

namespace loop_detail {

int AddTimer(int64_t delay_ms, int period_ms, std::function<void()> fn) {
    int id = next_id++;
    Timer& t = table[id];
    t.due = clock_now->NowMs() + std::max<int64_t>(0, delay_ms);
    t.period_ms = period_ms;
    t.seq = next_seq++;
    t.fn = std::move(fn);
    Arm();
    return id;
}

void RemoveTimer(int id) {
    if (table.erase(id)) Arm();
}

void DropWindowTimers(int hwnd) {
    for (auto it = window_timers.begin(); it != window_timers.end();) {
        if (it->first.first == hwnd) {
            table.erase(it->second);
            it = window_timers.erase(it);
        } else {
            ++it;
        }
    }
    Arm();
}

void RunDueTimers() {
    Turn turn;
    uint64_t round = next_seq;
    int64_t now = clock_now->NowMs();
    while (int id = FirstDue(now, round)) Fire(id);
    Arm();
}

Turn::Turn() {
    ++turn_depth;
    turn_ms = clock_now->NowMs();
}

Turn::~Turn() { --turn_depth; }

NestedDispatch::NestedDispatch() : outer_depth_(turn_depth) { turn_depth = 0; }

NestedDispatch::~NestedDispatch() {
    turn_depth = outer_depth_;
    LoopUpdateTime();
}

}  // namespace loop_detail

LoopClock& RealLoopClock() { return real_clock; }
LoopClock& TheLoopClock() { return *clock_now; }
int64_t LoopNowMs() { return turn_depth > 0 ? turn_ms : clock_now->NowMs(); }
int64_t LoopUpdateTime() {
    turn_ms = clock_now->NowMs();
    return turn_ms;
}
std::time_t LoopTimeOfDay() { return clock_now->TimeOfDay(); }
int64_t LoopTimeOfDayMs() { return clock_now->TimeOfDayMs(); }

void SetLoopClock(LoopClock* clock) {
    LoopClock* next = clock ? clock : &real_clock;
    if (next == clock_now) return;
    int64_t from = clock_now->NowMs(), to = next->NowMs();
    for (auto& [id, t] : table) t.due += to - from;
    clock_now = next;
    LoopUpdateTime();
    Arm();
}

ManualClock::ManualClock() : ManualClock(real_clock.NowMs(), real_clock.TimeOfDay()) {}

ManualClock::ManualClock(int64_t now_ms, std::time_t time_of_day)
    : now_ms_(now_ms), start_ms_(now_ms), time_of_day_(time_of_day) {}

void ManualClock::Advance(int64_t ms) {
    int64_t to = now_ms_ + std::max<int64_t>(0, ms);
    if (clock_now != this) {
        now_ms_ = to;
        return;
    }
    RunPosted();
    // Each timer in turn at its own deadline, including those that the
    // timers themselves set within the span.
    while (int id = FirstDue(to, UINT64_MAX)) {
        now_ms_ = std::max(now_ms_, table[id].due);
        loop_detail::Turn turn;  // the time stands at this timer's deadline
        Fire(id);
        RunPosted();
    }
    now_ms_ = to;
    LoopUpdateTime();  // moved on from inside a turn: the turn sees it
}

void ManualClock::Pass(int64_t ms) {
    now_ms_ += std::max<int64_t>(0, ms);
    if (clock_now == this) LoopUpdateTime();
    if (clock_now == this && QCoreApplication::instance()) LoopPost([] { loop_detail::RunDueTimers(); });
}

bool SetTimer(Hwnd hwnd, int id, int period_ms) {
    if (!IsWindowProc(hwnd) || period_ms <= 0) return false;
    KillTimer(hwnd, id);  // setting it again starts it afresh
    window_timers[{hwnd, id}] =
        loop_detail::AddTimer(period_ms, period_ms, [hwnd, id] { SendMessage(hwnd, WM_TIMER, id, nullptr); });
    return true;
}

void KillTimer(Hwnd hwnd, int id) {
    auto it = window_timers.find({hwnd, id});
    if (it == window_timers.end()) return;
    loop_detail::RemoveTimer(it->second);
    window_timers.erase(it);
}

bool IsTimerSet(Hwnd hwnd, int id) { return window_timers.count({hwnd, id}) != 0; }

int LoopAfter(int delay_ms, std::function<void()> fn) { return loop_detail::AddTimer(delay_ms, 0, std::move(fn)); }

void CancelOnce(int id) {
    auto it = table.find(id);
    if (it != table.end() && it->second.period_ms == 0) loop_detail::RemoveTimer(id);
}

}  // namespace platform
