// The driver's shared text buffers, allocated once for the whole run.
#pragma once

#include <array>

namespace zarn::core {

extern std::array<char, 401> buffer_print_error;       // formatted log texts
extern std::array<char, 766> buffer_print_message;     // the log line being built
extern std::array<char, 766> buffer_mess_aux;          // Rx log line, watchdog line, error detail
extern std::array<char, 766> buffer_mess_seriale;      // serial read buffer
extern std::array<char, 766> szMessaggioFromVud;       // terminal message offered on DDE
extern std::array<char, 766> szMessaggioFromZarnplus;  // message from the PC application
extern std::array<char, 766> szBufferMess;             // last string loaded by Messaggio
extern std::array<char, 101> szMessaggioFromDebugger;  // message from the debugger

}  // namespace zarn::core
