// The event loop of the driver: one thread, windows addressed by handle,
// messages sent (a direct nested call) or posted (queued), periodic timers,
// read watches on file descriptors and a nested wait for modal work.
// No Qt type appears here; the one implementation runs on Qt's loop. Every
// timer and deadline is measured by the loop's clock (loop_clock.h).
#pragma once

#include "platform/loop/loop_clock.h"

#include <functional>
#include <string>

namespace platform {

// Window messages the driver's window procedures receive.
enum : int {
    WM_CREATE = 1,
    WM_DESTROY,
    WM_CLOSE,
    WM_TIMER,
    WM_KEYDOWN,
    WM_USER,
    WM_LBUTTONDBLCLK,
    WM_MOUSEMOVE,
    WM_SETFOCUS,
    WM_KILLFOCUS,
    WM_SIZE,
    WM_CTLCOLOR,
    WM_COMMNOTIFY,
};

using Hwnd = int;  // 0 = no window
using WndProc = long (*)(Hwnd hwnd, int msg, long wparam, const char* lparam);

// Creates the loop with no display at all. A program that shows windows
// creates it with LoopInitWithWindows (platform/window) instead.
void LoopInit(int& argc, char** argv);
bool LoopHasGui();

// Runs until PostQuitMessage; returns its code.
int LoopRun();
void PostQuitMessage(int code);
bool LoopQuitRequested();

// Window handles and their procedures. A handle stays valid until
// DestroyWindowProc; messages to an unknown handle are dropped (answer 0).
Hwnd CreateWindowProc(WndProc proc);
void DestroyWindowProc(Hwnd hwnd);
bool IsWindowProc(Hwnd hwnd);

// Sent: runs at once, nested in the caller, and returns the answer.
long SendMessage(Hwnd hwnd, int msg, long wparam, const char* lparam);
// Posted: runs when the loop reaches it, in posting order. The text is copied
// (nullptr stays nullptr).
void PostMessage(Hwnd hwnd, int msg, long wparam, const char* lparam);

// Periodic timer delivering WM_TIMER with wparam = id to hwnd.
bool SetTimer(Hwnd hwnd, int id, int period_ms);
void KillTimer(Hwnd hwnd, int id);
bool IsTimerSet(Hwnd hwnd, int id);

// Calls a function once on the loop, after what is already queued.
void LoopPost(std::function<void()> fn);
// Calls fn once after delay_ms; returns an id for CancelOnce (always > 0).
int LoopAfter(int delay_ms, std::function<void()> fn);
void CancelOnce(int id);

// Read watch: on_ready runs when fd is readable, or has reached end of file
// or hang-up. The handler is never re-entered for the same watch, not even
// from a nested wait inside it. A handler that leaves the fd readable without
// consuming it (end of file) is not called in a busy loop: after a call that
// left the fd hung up the watch is paused for a short while. The loop looks
// for that after every call, unless the handler ends its watch itself at end
// of file and hang-up (HandlerEnds), which spares a system call per event.
using WatchId = int;
enum class WatchEnd { LoopLooks, HandlerEnds };
WatchId WatchFd(int fd, std::function<void()> on_ready, WatchEnd end = WatchEnd::LoopLooks);
// Whether fd has hung up or failed (a poll that does not wait).
bool FdHungUp(int fd);
void UnwatchFd(WatchId id);

// Keeps the loop dispatching (timers, watches, posted messages) until done()
// returns true or timeout_ms elapses on the loop's clock (timeout_ms < 0: no
// limit) or the loop is asked to quit. Returns true when done() held. Safe
// to nest. On a driven clock the wait also ends after timeout_ms of real
// time, so that a wait for an event that never comes fails, not hangs.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms);

// SIGTERM and SIGINT call fn on the loop (not in the signal handler).
void OnTerminateSignal(std::function<void()> fn);
// SIGHUP calls fn on the loop; without it SIGHUP keeps its default action.
void OnHangupSignal(std::function<void()> fn);

}  // namespace platform
