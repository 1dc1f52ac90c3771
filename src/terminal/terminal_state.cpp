#include "terminal/terminal_state.h"

namespace zarn::terminal {

namespace {
std::array<TerminalState, MaxTerminals> States;
}  // namespace

TerminalState* TerminalStateOf(int n) { return n >= 0 && n < MaxTerminals ? &States[size_t(n)] : nullptr; }

void ResetTerminalStates() {
    for (TerminalState& s : States) s.Reset();
}

}  // namespace zarn::terminal
