// The instantiations the system uses, compiled once here (and so checked
// in both builds).
#include "core/filter/LowPassFilter.hpp"

#include "core/math/Vector3.hpp"

template class LowPassFilter<float>;
template class LowPassFilter<Vector3<float>>;
