#include "shell/error_window.h"

#include "platform/dde/dde.h"
#include "platform/loop/loop.h"
#include "platform/window/window.h"
#include "core/main_window.h"
#include "core/string_table.h"

#include <cstdio>
#include <cstring>

using namespace zarn::core;

using namespace platform;

namespace zarn::shell {

std::array<char, 101> MessDdeErr{};
int16_t PreviousMessageWasError = 0;

static constexpr int kNoErrorString = 19;

int DdeErrorString(uint32_t code) {
    switch (code) {
    case DMLERR_NO_ERROR: return kNoErrorString;
    case DMLERR_ADVACKTIMEOUT: return 0;
    case DMLERR_BUSY: return 1;
    case DMLERR_DATAACKTIMEOUT: return 2;
    case DMLERR_DLL_NOT_INITIALIZED: return 3;
    case DMLERR_DLL_USAGE: return 4;
    case DMLERR_EXECACKTIMEOUT: return 5;
    case DMLERR_INVALIDPARAMETER: return 6;
    case DMLERR_LOW_MEMORY: return 7;
    case DMLERR_MEMORY_ERROR: return 8;
    case DMLERR_NO_CONV_ESTABLISHED: return 9;
    case DMLERR_NOTPROCESSED: return 10;
    case DMLERR_POKEACKTIMEOUT: return 11;
    case DMLERR_POSTMSG_FAILED: return 12;
    case DMLERR_REENTRANCY: return 13;
    case DMLERR_SERVER_DIED: return 14;
    case DMLERR_SYS_ERROR: return 15;
    case DMLERR_UNADVACKTIMEOUT: return 16;
    default: return 17;  // DMLERR_UNFOUND_QUEUE_ID and anything unknown
    }
}

void AppendDateTime(char* out, unsigned size, const std::tm& t) {
    size_t len = std::strlen(out);
    if (len >= size) return;
    // tm counts months from 0 and years from 1900: tm_mon 2 and tm_year 124 print as 03/2024. With
    // len equal to size - 1 only the ending zero fits and the text stays as it was.
    std::snprintf(out + len, size - len, " %02d/%02d/%4d %2d:%02d:%02d", t.tm_mday, t.tm_mon + 1,
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

void AppendDateTimeNow(char* out, unsigned size) {
    std::time_t now = LoopTimeOfDay();
    std::tm t{};
    localtime_r(&now, &t);
    AppendDateTime(out, size, t);
}

void AppendErrorLine(const char* line, int priority) {
    WindowSystem& ws = Windows();
    ws.LogText(hwndStatus, line, priority);
    if (ws.Insert(hwndStatus, -1, line) != LB_ERRSPACE) return;
    ws.Delete(hwndStatus, 0);
    if (ws.Insert(hwndStatus, -1, line) != LB_ERRSPACE) return;
    ws.Reset(hwndStatus);
    ws.Insert(hwndStatus, -1, line);
}

void HandleDdeError(uint32_t idInstance) {
    int n = DdeErrorString(DdeGetLastError(idInstance));
    std::snprintf(MessDdeErr.data(), MessDdeErr.size(), "%s", Messaggio(n));
    AppendDateTimeNow(MessDdeErr.data(), MessDdeErr.size());
    // The first success after an error is written once; later ones not.
    // It says the exchange works again: no error itself.
    if (PreviousMessageWasError == 1 || n != kNoErrorString)
        AppendErrorLine(MessDdeErr.data(), n == kNoErrorString ? LOG_NOTICE : LOG_ERR);
    PreviousMessageWasError = n != kNoErrorString ? 1 : 0;
    if (PreviousMessageWasError == 1) Windows().SetFocus(hwndStatus);
}

bool CreateErrorWindow(const Rect& rect) {
    hwndStatus = CreateWindowProc(STATUSPROC);
    ListWindowSpec layout;
    layout.title = "Dde Error Messages";
    layout.rect = rect;
    layout.owner = hwndMain;
    layout.system_menu = false;
    layout.capacity = kErrorListCapacity;
    if (!Windows().Create(hwndStatus, layout)) {
        DestroyWindowProc(hwndStatus);
        hwndStatus = 0;
        return false;
    }
    SendMessage(hwndStatus, WM_CREATE, 0, nullptr);
    return true;  // hidden until it gains the focus
}

long STATUSPROC(Hwnd hwnd, int msg, long wparam, const char*) {
    WindowSystem& ws = Windows();
    switch (msg) {
    case WM_SETFOCUS: {
        ws.Show(hwnd, SW_SHOWNORMAL);
        int n = ws.Count(hwnd);
        // The newest line: index 2 of 3 lines, 0 for an empty list.
        ws.SetSelection(hwnd, n > 0 ? n - 1 : 0);
        return 0;
    }
    case WM_CTLCOLOR:
        return long(Rgb(255, 0, 0));
    case WM_LBUTTONDBLCLK:
        ws.Show(hwnd, SW_HIDE);
        ws.Show(hwndMain, SW_SHOWNORMAL);
        ws.SetFocus(hwndMain);
        return 0;
    case WM_RBUTTONDBLCLK:
        ws.Reset(hwnd);
        return 0;
    case WM_USER:
        if (wparam == CmdCloseErrorWindow) ws.Destroy(hwnd);
        return 0;
    case WM_DESTROY:
        // Ends the event loop, so destroying this window closes the whole driver.
        PostQuitMessage(0);
        return 0;
    default:
        // The window has no close box: it stays until the driver ends.
        return 0;
    }
}

}  // namespace zarn::shell
