// The 16 parameters of the last terminal message, as the network session
// splits them, and whether the message ended with a separator.
#pragma once

#include <array>

namespace zarn::terminal {

using TipoParam = std::array<char, 256>;
extern std::array<TipoParam, 16> param;
extern int IsParamNotEmpty;

}  // namespace zarn::terminal
