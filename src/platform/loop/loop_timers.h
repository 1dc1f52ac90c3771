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

}  // namespace platform::loop_detail
