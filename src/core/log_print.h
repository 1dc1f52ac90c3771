// Log printing: the shared text buffer, the verbosity filter, the visible
// form of link messages and the numbered messages of the network layer.
// Every text reaches the main window by command 1, sent synchronously.
#pragma once

#include <array>

namespace zarn::core {

extern std::array<char, 1276> Stampa;
extern int ZarnVerbose;  // 0..5

// Hands Stampa to the log when ZarnVerbose >= Level.
void aprintf(int Level);
// Logs a link message with control bytes shown as <NN>, when ZarnVerbose >= 3.
void DisplayMessageString(const char* Stringa);
// Formats a text and logs it at once, whatever the verbosity (failures the
// operator must see). Cut at 400 characters.
void LogNow(const char* format, ...) __attribute__((format(printf, 1, 2)));
// True while the text being handed over reports a failure (LogNow, and the
// numbered messages of a missing file, a bad terminal number, a bad offset
// and a failed function).
bool LogTextIsError();
// Emits numbered message operazione (1..19) while ConfigRec.Verboso is set.
void PrintVideo(int operazione, const char* Stringa);

}  // namespace zarn::core
