// The log: texts cut into lines of 80 columns, the last 100 lines kept, the
// window's icon following received and transmitted lines.
#pragma once

#include "platform/loop/loop.h"

#include <cstdint>

namespace zarn::shell {

inline constexpr int kLogLines = 100;
inline constexpr int kLogColumns = 80;
inline constexpr uint16_t kIconTicks = 50;  // back to the idle icon 2.5 s after the last line

extern int16_t nMessaggiVisualizzati;  // lines in the log list
extern int16_t IsTxMessage;            // 1 while the text being logged is a transmission
extern uint16_t TimerIcona;            // ticks to the idle icon

// Command 1: cuts text into lines and appends each with command 6.
void LogText(const char* text);
// Command 5: appends one finished line, switches the icon.
void AddLine(const char* line);
// TimerIcona reached 0.
void IdleIcon();

// 1 when one of the window's corners or its centre shows this window.
int IsWindowPartiallyVisible(platform::Hwnd hwnd);

}  // namespace zarn::shell
