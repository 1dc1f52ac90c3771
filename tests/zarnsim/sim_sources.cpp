// The simulator's own parts, built into the test program (zarnsim is a
// program, not a library); main.cpp stays out, controller.cpp is built
// into its own test.
#include "../../tools/zarnsim/faults.cpp"
#include "../../tools/zarnsim/fixture.cpp"
#include "../../tools/zarnsim/line.cpp"
#include "../../tools/zarnsim/link_codec.cpp"
#include "../../tools/zarnsim/records.cpp"
#include "../../tools/zarnsim/scenario.cpp"
#include "../../tools/zarnsim/sim_common.cpp"
#include "../../tools/zarnsim/terminal.cpp"
