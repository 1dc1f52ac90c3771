// The driver's start-up and its main window: the settings read at start,
// the counters of the main window, WINMAIN and WNDPROC.
#pragma once

#include "platform/loop/loop.h"
#include "platform/window/window.h"

#include <array>
#include <cstdint>

namespace zarn::shell {

// Settings read at start.
extern uint16_t DrvVisibile;   // key VISIBILE: non-zero shows the main window normally
extern uint16_t DrvPrimoPiano; // key PRIMOPIANO: re-show a minimised window at icon changes
extern uint16_t DrvTimeout;    // key TIMEOUTDDE, in ms: DDE time-out and reply watchdog
extern std::array<char, 16> szServiceReceive;   // key ZARNUSER: the PC application's service
extern std::array<char, 80> szServiceDebug;     // key DEBUGGER: command line of the debugger
extern std::array<char, 9> szServiceDebugName;  // its base name: the debugger's service
extern uint16_t Num_Secondi;   // key ONLINE: seconds of the modem watchdog

// Counters of the main window; countdowns in 50 ms ticks, 0 = stopped.
extern uint16_t nummess;
extern uint16_t TimerTimeoutDDE;
extern uint16_t NumProveAdvise;
extern uint16_t TimerTimeoutModem;

// Set when the initialisation failed: the program then ends with exit code
// 1, or kExitConfiguration when the configuration itself cannot work (a
// restart would fail the same way until it is mended).
extern bool InitFailed;
extern bool InitConfigFault;
inline constexpr int kExitConfiguration = 78;  // EX_CONFIG of sysexits.h

// Every state of the driver that lasts from one event to the next back at
// its start value: the settings, the main window's counters and flags, the
// verbosity, the log's count of repeated errors, and each terminal's record
// (terminal_state.h). For a restart inside one process, as the tests make;
// the windows and the DDE conversations are their own owners' to end.
void ResetDriverState();

// TIMEOUTDDE (seconds) as DrvTimeout: 5000 ms up to 5 s; 6..65 s as they
// are. A value outside 0..65 does not fit the 16-bit millisecond count:
// a negative one gives the 5000 ms default, one above 65 the largest that
// fits, 65000 ms.
uint16_t DrvTimeoutFromSeconds(int16_t seconds);

// The main window's rectangle: the bottom-right corner of a w x h screen,
// three quarters of its width, a quarter of its height plus a caption c.
// Worked in int so that wide screens do not overflow.
platform::Rect MainWindowRect(int w, int h, int c);

// The debugger's service name from its command line: no drive, directory
// or extension, at most 8 characters, lower case. out holds 9 bytes.
void DebuggerServiceName(const char* command_line, char* out);

// Reads VISIBILE, PRIMOPIANO and TIMEOUTDDE.
void ReadDisplaySettings();

// Start-up steps 3 to 7: the main window with its WM_CREATE (and so the
// error window), shown or minimised. Returns false when the window system
// refuses.
bool CreateMainWindow();

// The whole start-up and event loop (the loop already made by LoopInit).
// Returns 0 after a normal close or when another instance runs, 1 after a
// failed initialisation.
int WINMAIN();

long WNDPROC(platform::Hwnd hwnd, int msg, long wparam, const char* lparam);

// Pieces of WNDPROC, callable on their own.
void TimerTick();                // WM_TIMER: the four countdowns in order
void FrameReceived(const char* T);  // command 2
void InitCommand();              // command 8
void ArmDdeWatchdog();

}  // namespace zarn::shell
