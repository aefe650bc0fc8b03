// The instantiations the system uses, compiled once here (and so checked
// in both builds).
#include "core/filter/HarmonicNotchFilter.hpp"

#include "core/math/Vector3.hpp"

template class HarmonicNotchFilter<float>;
template class HarmonicNotchFilter<Vector3<float>>;
