// The instantiations the system uses, compiled once here (and so checked
// in both builds).
#include "core/filter/NotchFilter.hpp"

#include "core/math/Vector3.hpp"

template class NotchFilter<float>;
template class NotchFilter<Vector3<float>>;
