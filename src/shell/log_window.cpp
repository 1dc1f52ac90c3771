#include "shell/log_window.h"

#include "platform/window/window.h"
#include "shell/shell.h"
#include "core/log_print.h"
#include "core/main_window.h"
#include "core/shared_buffers.h"

#include <cstring>

namespace zarn::shell {

int16_t nMessaggiVisualizzati = 0;
int16_t IsTxMessage = 0;
uint16_t TimerIcona = 0;

void LogText(const char* text) {
    platform::Windows().LogText(core::hwndMain, text, core::LogTextPriority());
    unsigned pos = 0;
    int c = 0;
    // Just past the line's last blank, and the columns up to there: a line
    // that reaches 80 columns inside a word is cut there instead, and the
    // word begins the next line whole.
    unsigned after_blank = 0;
    int c_after_blank = 0;
    auto put = [&](char ch) {
        // A line holds at most 80 columns plus one group, far below the buffer.
        if (pos < core::buffer_print_message.size() - 1) core::buffer_print_message[pos++] = ch;
    };
    auto emit = [&](unsigned n) {
        char kept = core::buffer_print_message[n];
        core::buffer_print_message[n] = 0;
        core::SendCommand(core::CmdPrintLine, core::buffer_print_message.data());
        core::buffer_print_message[n] = kept;
    };
    auto line_out = [&] {
        emit(pos);
        pos = 0;
        c = 0;
        after_blank = 0;
    };
    auto cut = [&](const unsigned char* next) {
        bool inside_word = after_blank > 0 && core::buffer_print_message[pos - 1] != ' ' && *next && *next != ' ' &&
                           *next != '\t' && *next != '\n' && *next != '\r';
        if (!inside_word) {
            line_out();
            return;
        }
        emit(after_blank);
        auto& line = core::buffer_print_message;
        std::memmove(line.data(), line.data() + after_blank, pos - after_blank);
        pos -= after_blank;
        c -= c_after_blank;
        after_blank = 0;
    };
    for (const unsigned char* p = (const unsigned char*)(text ? text : ""); *p; ++p) {
        unsigned char ch = *p;
        if (ch == '\t') {
            put(' ');
            put(' ');
            put(' ');
            c += 3;
        } else if (ch == '\n') {
            line_out();
            continue;
        } else if (ch == '\r') {
            if (pos > 0)
                line_out();
            else
                c = 0;
            continue;
        } else if (ch < 32) {
            put('<');
            put(char('0' + ch / 10));
            put(char('0' + ch % 10));
            put('>');
            c += 5;  // the group takes the room of five
        } else {
            put(char(ch));
            c += 1;
        }
        if (ch == ' ' || ch == '\t') {
            after_blank = pos;
            c_after_blank = c;
        }
        if (c >= kLogColumns) cut(p + 1);
    }
    if (pos > 0) line_out();
    IsTxMessage = 0;
}

// Shows the new icon of a minimised window when it may be seen: always
// with PRIMOPIANO, else only while part of it is on the screen.
static void RefreshMinimised(bool touch_when_covered) {
    if (!platform::Windows().IsMinimized(core::hwndMain)) return;
    if (DrvPrimoPiano != 0 || IsWindowPartiallyVisible(core::hwndMain)) {
        platform::Windows().RefreshIcon(core::hwndMain);
    } else if (touch_when_covered) {
        platform::Windows().Touch(core::hwndMain);
    }
}

void AddLine(const char* line) {
    platform::WindowSystem& ws = platform::Windows();
    if (nMessaggiVisualizzati < kLogLines) {
        ++nMessaggiVisualizzati;
    } else {
        ws.SetRedraw(core::hwndMain, false);
        ws.Delete(core::hwndMain, 0);
    }
    ws.Insert(core::hwndMain, nMessaggiVisualizzati - 1, line ? line : "");
    ws.SetRedraw(core::hwndMain, true);
    ws.SetSelection(core::hwndMain, nMessaggiVisualizzati - 1);

    if (IsTxMessage == 1) {
        if (ws.Icon(core::hwndMain) != platform::IconTx) {
            ws.SetIcon(core::hwndMain, platform::IconTx);
            RefreshMinimised(false);
        }
    } else if (ws.Icon(core::hwndMain) != platform::IconRx) {
        ws.SetIcon(core::hwndMain, platform::IconRx);
        RefreshMinimised(true);
    }
    // Headless no icon is seen: no countdown wakes the driver for it.
    if (!ws.ShowsIcons()) return;
    TimerIcona = kIconTicks;
    core::ArmTick();
}

void IdleIcon() {
    platform::Windows().SetIcon(core::hwndMain, platform::Icon0);
    RefreshMinimised(false);
}

int IsWindowPartiallyVisible(platform::Hwnd hwnd) {
    platform::Rect r;
    if (!platform::Windows().WindowRect(hwnd, &r)) return 0;
    const int pts[5][2] = {
        {r.left, r.top}, {r.right, r.top}, {r.left, r.bottom}, {r.right, r.bottom},
        {(r.left + r.right) / 2, (r.top + r.bottom) / 2},
    };
    for (const auto& p : pts)
        if (platform::Windows().WindowFromPoint(p[0], p[1]) == hwnd) return 1;
    return 0;
}

}  // namespace zarn::shell
