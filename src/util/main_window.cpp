/*
 * Addresses hwndMain with WM_USER for both sending and posting; the handle starts at 0.
 */
#include "util/main_window.h"

platform::Hwnd hwndMain = 0;
platform::Hwnd hwndStatus = 0;

long SendCommand(int code, const char* text) {
    return platform::SendMessage(hwndMain, platform::WM_USER, code, text);
}

void PostCommand(int code, const char* text) {
    platform::PostMessage(hwndMain, platform::WM_USER, code, text);
}
