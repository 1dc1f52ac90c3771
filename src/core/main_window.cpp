/*
 * Carries commands to the main window, sent or posted, and ties in the tick's starter and the
 * platform's log lines.
 */
#include "core/main_window.h"

#include "core/log_print.h"
#include "platform/serial/comm.h"

namespace zarn::core {

platform::Hwnd hwndMain = 0;
platform::Hwnd hwndStatus = 0;

long SendCommand(int code, const char* text) {
    return platform::SendMessage(hwndMain, platform::WM_USER, code, text);
}

void PostCommand(int code, const char* text) {
    platform::PostMessage(hwndMain, platform::WM_USER, code, text);
}

static void (*tick_armer)() = nullptr;

void ArmTick() {
    // Does nothing until SetTickArmer has installed a function.
    if (tick_armer) tick_armer();
}

void SetTickArmer(void (*arm)()) { tick_armer = arm; }

void ConnectPlatformLog() {
    platform::SetCommLogHook([](int priority, const char* text) { LogLine(priority, text); });
}

}  // namespace zarn::core
