// The DDE error window: a hidden list of DDE errors with date and time that
// shows itself when an error arrives or when the operator asks for it.
#pragma once

#include "platform/loop/loop.h"
#include "platform/window/window.h"

#include <syslog.h>

#include <array>
#include <cstdint>
#include <ctime>

namespace zarn::shell {

// Text bytes the error list holds before it answers "no space" (the size
// of the old list box's store).
inline constexpr unsigned kErrorListCapacity = 65535;

extern std::array<char, 101> MessDdeErr;  // the error line being built
extern int16_t PreviousMessageWasError;

// String number of a DDE error code: 0..17 for the known codes, 19 for no
// error, 17 for every other code.
int DdeErrorString(uint32_t code);

// " %02d/%02d/%4d %2d:%02d:%02d" (day, month, year, hours, minutes,
// seconds) of t, appended to out (bounded by size).
void AppendDateTime(char* out, unsigned size, const std::tm& t);
void AppendDateTimeNow(char* out, unsigned size);

// Reports the instance's last DDE error in the error window.
void HandleDdeError(uint32_t idInstance);

// Appends a line to the error list, making room when the list is full:
// first by dropping the oldest line, then by emptying the list. Logged with
// its syslog priority where the console writes the window's lines.
void AppendErrorLine(const char* line, int priority);

// Creates the hidden error window (owned by hwndMain, on rect) and
// delivers its WM_CREATE.
bool CreateErrorWindow(const platform::Rect& rect);

long STATUSPROC(platform::Hwnd hwnd, int msg, long wparam, const char* lparam);

}  // namespace zarn::shell
