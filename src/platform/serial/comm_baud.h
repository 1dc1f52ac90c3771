// Setting a baud rate that has no B constant (termios2 with BOTHER). Kept
// apart: the kernel's termios2 header cannot share a file with <termios.h>.
#pragma once

#include <cstdint>

namespace platform {
// Returns 0, or the errno of the refusal.
int SetExactBaudRate(int fd, uint32_t rate);
}
