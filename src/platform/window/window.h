// The window system of the driver: top-level list windows of text lines,
// message boxes, the three icons and the screen metrics. A list window is
// addressed by the same handle as its window procedure in the loop
// (platform::CreateWindowProc); the window system delivers the operator's
// input to that procedure (WM_KEYDOWN, double-clicks, focus, WM_CLOSE...)
// and asks it for the text colour (WM_CTLCOLOR).
//
// Two implementations behind one interface: Qt Widgets when a display is
// there, and a console one (no display, or --headless) that writes the log
// window's lines to standard output, the other windows' lines to standard
// error as "[TITLE] LINE", and message boxes to standard error as
// "[TITLE] TEXT", confirming them at once. On a screen a box does not wait
// for its click either (MessageBox below): the code that raised it goes on
// as it does headless.
#pragma once

#include "platform/loop/loop.h"

#include <cstdint>
#include <string>

namespace platform {

// Events beyond the loop's own set.
enum : int {
    WM_RBUTTONDBLCLK = 100,
};

// Virtual key codes delivered with WM_KEYDOWN: ASCII digits and capital
// letters for the main keyboard; the numeric keypad has its own codes.
enum : int {
    VK_NUMPAD0 = 0x60,
    VK_OTHER = 0xFF,  // a key without a code of its own here
};

// List answers.
enum : int { LB_ERR = -1, LB_ERRSPACE = -2 };

// Show commands.
enum : int {
    SW_HIDE = 0,
    SW_SHOWNORMAL = 1,
    SW_SHOWMINIMIZED = 2,
    SW_SHOWNOACTIVATE = 4,  // shown in its present state (minimised stays minimised), not activated
};

// Message box kinds; the answer is always IDOK.
enum : int { MB_OK = 0, MB_ICONEXCLAMATION = 0x30, MB_ICONINFORMATION = 0x40 };
enum : int { IDOK = 1 };

// The program's icons, drawn by the program.
enum IconId : int { Icon0 = 0, IconRx = 1, IconTx = 2 };

// Colours as 0x00BBGGRR.
constexpr uint32_t Rgb(unsigned r, unsigned g, unsigned b) { return (b << 16) | (g << 8) | r; }

struct Rect {
    int left, top, right, bottom;
};

// A window's outer rectangle (frame included; right and bottom one past its
// last pixel) moved, and cut where it is larger, so that it lies within the
// screen's available area: a window on a small screen shows its last line
// and its scroll bar.
Rect FitWithin(const Rect& frame, const Rect& area);

// How a list window is made.
struct ListWindowSpec {
    const char* title = "";
    Rect rect{0, 0, 100, 100};  // screen rectangle
    Hwnd owner = 0;             // owned windows stay with their owner
    bool system_menu = true;    // false: no close box
    bool log_to_stdout = false; // console: its texts on stdout (else its lines as "[TITLE] LINE" on stderr)
    unsigned capacity = 0;      // text bytes the list can hold (0: no limit); beyond it LB_ERRSPACE
};

// The implementation in use. Tests may install their own.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    virtual bool Create(Hwnd hwnd, const ListWindowSpec& layout) = 0;
    // Sends WM_DESTROY to the procedure, then removes the window and its procedure.
    virtual void Destroy(Hwnd hwnd) = 0;
    virtual bool Exists(Hwnd hwnd) = 0;

    // Lines. pos -1 inserts at the end. Insert answers the position or
    // LB_ERRSPACE; the line's colour is the procedure's WM_CTLCOLOR answer.
    virtual int Insert(Hwnd hwnd, int pos, const char* text) = 0;
    virtual int Delete(Hwnd hwnd, int pos) = 0;  // lines left, or LB_ERR
    virtual void Reset(Hwnd hwnd) = 0;
    virtual int Count(Hwnd hwnd) = 0;
    virtual std::string Text(Hwnd hwnd, int pos) = 0;  // empty for a bad position
    virtual uint32_t LineColour(Hwnd hwnd, int pos) = 0;
    virtual int SetSelection(Hwnd hwnd, int pos) = 0;  // pos, or LB_ERR
    virtual int Selection(Hwnd hwnd) = 0;               // LB_ERR when none
    virtual void SetRedraw(Hwnd hwnd, bool on) = 0;

    // The window.
    virtual void Show(Hwnd hwnd, int sw) = 0;
    virtual bool IsVisible(Hwnd hwnd) = 0;
    virtual bool IsMinimized(Hwnd hwnd) = 0;
    virtual void Update(Hwnd hwnd) = 0;  // repaint now
    // Makes a minimised window show its new icon now, without activating it
    // (the old system hid it, showed it again unactivated and repainted it;
    // Qt gives the window manager the new icon at once, so the Qt form only
    // repaints and does not hide the window from the task bar).
    virtual void RefreshIcon(Hwnd hwnd) = 0;
    virtual void SetIcon(Hwnd hwnd, IconId icon) = 0;
    virtual IconId Icon(Hwnd hwnd) = 0;
    // Whether an icon is ever seen (the console shows none, so nothing need
    // time its return to idle).
    virtual bool ShowsIcons() { return true; }
    virtual bool WindowRect(Hwnd hwnd, Rect* r) = 0;
    // Moves the window to where it is, keeping size, stacking and activation:
    // makes the window system redraw its frame (and icon).
    virtual void Touch(Hwnd hwnd) = 0;
    virtual Hwnd WindowFromPoint(int x, int y) = 0;  // 0: none of ours
    // Gives the keyboard focus: WM_KILLFOCUS to the window that had it,
    // WM_SETFOCUS to this one (which may show itself), then activation.
    virtual void SetFocus(Hwnd hwnd) = 0;
    virtual Hwnd Focus() = 0;
    virtual void SetArrowCursor(Hwnd hwnd) = 0;
    // The mouse pointer's display count: shown while it is >= 0.
    virtual int ShowCursor(bool show) = 0;

    // Shows a box and answers IDOK at once, without waiting for the operator:
    // a box raised inside a handler (the line's, a DDE conversation's, the
    // tick) must not hold that handler, so the loop goes on serving the line,
    // the timers and DDE while the box is open. On a screen the box stays
    // until its OK is clicked; a box with the same title and text still open
    // is brought to the front instead of opened twice.
    virtual int MessageBox(Hwnd owner, const char* text, const char* title, int type) = 0;
    // Before a program that failed ends: keeps the loop going until the
    // boxes still open have been confirmed, so that the operator reads why
    // (SIGTERM or SIGINT closes them). The console's boxes are written out
    // already: it returns at once.
    virtual void AwaitBoxes() {}

    // A whole log text for the window, before it is cut into lines: the
    // console writes it out as one line (console_line.h), the log window's
    // on standard output, another window's as "[TITLE] TEXT" on standard
    // error; a window on a screen shows only its lines. priority: syslog's
    // (LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO).
    virtual void LogText(Hwnd, const char*, int) {}

    virtual void ScreenSize(int* w, int* h) = 0;
    virtual int CaptionHeight() = 0;
};

// Creates the loop with the widget system started, so that windows can be
// shown (instead of LoopInit). The Qt Widgets window system is a module of
// its own (libzarn_window_qt.so), loaded only here, so that a program
// without windows never loads Qt Widgets, Gui or X11. Returns false, with
// the reason in WindowModuleError(), when the module cannot be loaded; the
// loop is then not made.
bool LoopInitWithWindows(int& argc, char** argv);
const char* WindowModuleError();

// Picks the implementation: Qt Widgets when the loop has a display (call
// after LoopInit or LoopInitWithWindows), else the console.
void WindowSystemInit();
WindowSystem& Windows();
// Replaces the implementation (nullptr: back to the one WindowSystemInit chose).
void SetWindowSystem(WindowSystem* ws);

WindowSystem* ConsoleWindowSystem();
// Whether the console writes lines and boxes out (on by default; tests that
// look at the windows' contents turn it off).
void SetConsoleEcho(bool on);
// The Qt Widgets window system (needs a loop made by LoopInitWithWindows),
// or nullptr when its module is not loaded.
WindowSystem* QtWindowSystem();

// Whether a display is there to show windows on: DISPLAY or WAYLAND_DISPLAY set.
bool DisplayAvailable();

}  // namespace platform
