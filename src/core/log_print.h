// Log printing: the shared text buffer, the verbosity filter, the visible
// form of link messages and the numbered messages of the network layer.
// Every text reaches the main window by command 1, sent synchronously, by
// one path (LogLine), with the priority its caller gives it: syslog's
// LOG_ERR for a text that reports lost service or data or a refused request,
// LOG_WARNING for what the driver recovers from by itself, LOG_NOTICE or
// LOG_INFO for the rest. A service manager's journal files it by that.
#pragma once

#include <syslog.h>

#include <array>
#include <cstdint>

namespace zarn::core {

extern std::array<char, 1276> Stampa;
extern int ZarnVerbose;  // 0..5

// Hands Stampa to the log when ZarnVerbose >= Level.
void aprintf(int Level, int priority);
// Logs a link message with control bytes shown as <NN>, when ZarnVerbose >= 3
// (traffic: LOG_INFO).
void DisplayMessageString(const char* Stringa);
// Emits numbered message operazione (1..19) while the numbered messages'
// switch is on. The priority is the caller's: the same number reports a
// failure in one place and not in another.
void PrintVideo(int operazione, const char* Stringa, int priority);
// The switch of the numbered messages (ConfigRec.Verboso): the shell points
// it at the configuration record at start-up. Unset, they stay silent.
void SetNumberedMessagesSwitch(const int16_t* verboso);

// The one path beneath them: hands text to command 1 whatever the
// verbosity, with its priority; the same text again right after is counted
// instead (log_repeat.h).
void LogLine(int priority, const char* text);
// Formats a text (cut at 400 characters) and hands it to LogLine.
void LogNow(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The priority of the text being handed over (LOG_INFO outside LogLine).
int LogTextPriority();

// Writes text to standard error as it is, whatever the verbosity (the link's
// NAK diagnostics, written in pieces). With priorities on (the shell sets
// them under a journal) every line opens with "<N>", as sd-daemon(3) reads it.
void DiagnosticText(int priority, const char* text);
void SetDiagnosticPriorities(bool on);

}  // namespace zarn::core
