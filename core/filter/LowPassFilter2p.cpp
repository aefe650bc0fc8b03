// The instantiations the system uses, compiled once here (and so checked
// in both builds).
#include "core/filter/LowPassFilter2p.hpp"

template class LowPassFilter2p<float>;
