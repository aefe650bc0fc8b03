// The instantiations the system uses, compiled once here (and so checked
// in both builds).
#include "core/filter/LowPassFilter.hpp"

template class LowPassFilter<float>;
