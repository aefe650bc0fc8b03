// The instantiations the system uses, compiled once here (and so checked
// in both builds).
#include "core/filter/NotchFilter.hpp"

template class NotchFilter<float>;
