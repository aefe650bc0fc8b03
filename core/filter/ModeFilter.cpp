// The instantiations the system uses, compiled once here (and so checked
// in both builds).
#include "core/filter/ModeFilter.hpp"

template class ModeFilter<float, 5>;
template class ModeFilter<int16_t, 5>;
