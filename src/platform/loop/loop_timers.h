// Shared by the loop's own files: the timer table that SetTimer, LoopAfter
// and the watches' pauses put their deadlines in.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::loop_detail {

// A timer on the loop's clock: once (period 0) or every period_ms. Returns
// an id > 0.
int AddTimer(int64_t delay_ms, int period_ms, std::function<void()> fn);
void RemoveTimer(int id);
// Drops the SetTimer timers of a window that goes.
void DropWindowTimers(int hwnd);
// Runs the timers due now, once each, in deadline order.
void RunDueTimers();

// One turn of the loop, for as long as it lives: the time is read once as
// it starts and LoopNowMs gives that reading.
class Turn {
public:
    Turn();
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
};

// Around a nested dispatch inside a turn: what it dispatches are turns of
// their own, and the outer turn reads the time again when it returns.
class NestedDispatch {
public:
    NestedDispatch();
    ~NestedDispatch();
    NestedDispatch(const NestedDispatch&) = delete;
    NestedDispatch& operator=(const NestedDispatch&) = delete;

private:
    int outer_depth_;
};

}  // namespace platform::loop_detail
