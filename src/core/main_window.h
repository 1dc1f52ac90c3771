// The main window as the rest of the driver sees it: its handle and the
// internal commands it accepts (the event WM_USER with the code as wparam
// and a text as lparam).
#pragma once

#include "platform/loop/loop.h"

namespace zarn::core {

extern platform::Hwnd hwndMain;    // the log window
extern platform::Hwnd hwndStatus;  // the DDE error window

enum : int {
    CmdCloseErrorWindow = 0,  // to hwndStatus only
    CmdLogText = 1,
    CmdFrameReceived = 2,
    CmdConnectUser = 3,
    CmdSendToTerminal = 4,
    CmdAddLine = 5,
    CmdPrintLine = 6,
    CmdTxFollows = 7,
    CmdInit = 8,
    CmdConnectDebugger = 9,
    CmdSendCmdToTerminal = 10,
};

// SendMessage(hwndMain, WM_USER, code, text).
long SendCommand(int code, const char* text);
// PostMessage(hwndMain, WM_USER, code, text).
void PostCommand(int code, const char* text);

// The main window's 50 ms tick runs only while one of its countdowns is
// armed, so an idle driver is never woken. Whoever arms a countdown calls
// ArmTick; the tick stops itself once every countdown is back at 0. The
// shell installs the function that starts it.
void ArmTick();
void SetTickArmer(void (*arm)());

// Routes the platform layer's own log lines (the serial port's) to the log
// window by command 1. The shell calls it at start-up.
void ConnectPlatformLog();

}  // namespace zarn::core
