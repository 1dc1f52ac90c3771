/*
 * Defines the shared text buffers; they start zeroed, so each reads as an empty string until
 * something is written to it.
 */
#include "core/shared_buffers.h"

namespace zarn::core {

std::array<char, 401> buffer_print_error{};
std::array<char, 766> buffer_print_message{};
std::array<char, 766> buffer_mess_aux{};
std::array<char, 766> buffer_mess_seriale{};
std::array<char, 766> szMessaggioFromVud{};
std::array<char, 766> szMessaggioFromZarnplus{};
std::array<char, 766> szBufferMess{};
std::array<char, 101> szMessaggioFromDebugger{};

}  // namespace zarn::core
