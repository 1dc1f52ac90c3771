// The loop's one clock: monotonic milliseconds for every timer, deadline and
// elapsed time, and the time of day for the texts that show it. The real
// clock is the default; a test installs a ManualClock and moves time on
// itself, and the timers, once-timers and waits that depend on it come due
// as the driven time passes them (no sleeping, no thresholds).
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

class LoopClock {
public:
    virtual ~LoopClock() = default;
    // Milliseconds on a clock that the time of day cannot move.
    virtual int64_t NowMs() = 0;
    // Seconds since the epoch, for texts that show the date and time.
    virtual std::time_t TimeOfDay() = 0;
    // The same in milliseconds, for time stamps.
    virtual int64_t TimeOfDayMs() = 0;
    // A blocking call that lasts ms (a line that takes nothing for a while).
    virtual void SleepFor(int ms) = 0;
};

// The system's clocks (CLOCK_MONOTONIC, CLOCK_REALTIME).
LoopClock& RealLoopClock();

// Time that passes only when told to. Starts at the real readings unless
// given others.
class ManualClock : public LoopClock {
public:
    ManualClock();
    ManualClock(int64_t now_ms, std::time_t time_of_day);

    int64_t NowMs() override { return now_ms_; }
    std::time_t TimeOfDay() override { return std::time_t(TimeOfDayMs() / 1000); }
    int64_t TimeOfDayMs() override { return int64_t(time_of_day_) * 1000 + (now_ms_ - start_ms_); }
    // Passes the time (Pass): a blocking call that lasted ms.
    void SleepFor(int ms) override { Pass(ms); }

    // Moves time on by ms. When installed, every timer due meanwhile runs
    // in deadline order, the clock standing at its deadline as it runs
    // (a 50 ms tick runs 100 times in 5000 ms), with posted work that each
    // one queues run before the next.
    void Advance(int64_t ms);
    // Moves time on by ms as a blocking call does: the timers that came due
    // run when the loop next dispatches, not inside the caller.
    void Pass(int64_t ms);

private:
    int64_t now_ms_;
    int64_t start_ms_;
    std::time_t time_of_day_;
};

// Installs clock as the loop's clock (nullptr: the real one again). Timers
// already set keep the time they still have to run.
void SetLoopClock(LoopClock* clock);
LoopClock& TheLoopClock();
// The loop's time: read once as each turn of the loop starts (a timer, a
// descriptor's handler, posted work), so that everything one turn does sees
// the same instant; outside a turn, the clock's reading now.
int64_t LoopNowMs();
// Reads the clock again for the turn that runs and returns the time. Code
// that blocks inside a turn and then measures how long it waited calls it
// after each wait, or the time it looks at never moves.
int64_t LoopUpdateTime();
// Shorthands for TheLoopClock().TimeOfDay() and .TimeOfDayMs().
std::time_t LoopTimeOfDay();
int64_t LoopTimeOfDayMs();

}  // namespace platform
