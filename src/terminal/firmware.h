// The firmware dialogue: the terminal requests "B." (preload from the group's
// object file), "C." (archive load and update from the PC files) and "D."
// (download of the terminal's archives into PC files). One reply per request,
// left in t; everything kept between two requests of a terminal lives in its
// status record FileStatusRec, which the caller reads before and writes after.
#pragma once

#include <array>

constexpr int FirmBufSize = 358;  // working buffers of the dialogue
constexpr int FirmLineMax = 254;  // a "C." reply joins lines up to this length

extern std::array<char, FirmBufSize> t;  // the reply, at most 357 characters

// Serves request r (code letter first, the terminal digit already removed) of
// terminal nterm; npro is the number after the two-character code.
// Returns 0 when r does not begin with 'B', 'C' or 'D' (nothing done, t not
// set), otherwise 1 with the reply in t.
int gest_firmware(int nterm, int npro, const char* r);
