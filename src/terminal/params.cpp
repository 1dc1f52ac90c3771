#include "terminal/params.h"

namespace zarn::terminal {

std::array<TipoParam, 16> param{};
int IsParamNotEmpty = 0;

}  // namespace zarn::terminal
