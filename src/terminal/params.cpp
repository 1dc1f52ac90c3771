/*
 * Defines the parameter storage, zeroed so that each slot starts empty.
 */
#include "terminal/params.h"

std::array<TipoParam, 16> param{};
int IsParamNotEmpty = 0;
