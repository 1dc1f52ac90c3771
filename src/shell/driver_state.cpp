// The driver's state between events, back at its start.
#include "shell/error_window.h"
#include "shell/log_window.h"
#include "shell/shell.h"
#include "core/log_print.h"
#include "core/log_repeat.h"
#include "terminal/terminal_state.h"

namespace zarn::shell {

void ResetDriverState() {
    DrvVisibile = 0;
    DrvPrimoPiano = 0;
    DrvTimeout = DrvTimeoutFromSeconds(0);  // as for an absent TIMEOUTDDE
    zarn::core::ZarnVerbose = 0;
    zarn::core::TheLogRepeats().Forget();
    IsTxMessage = 0;
    PreviousMessageWasError = 0;
    TimerTimeoutDDE = NumProveAdvise = TimerTimeoutModem = 0;
    TimerIcona = 0;
    zarn::terminal::ResetTerminalStates();
}

}  // namespace zarn::shell
