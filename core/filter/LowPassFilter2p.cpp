// The instantiations the system uses, compiled once here (and so checked
// in both builds).
#include "core/filter/LowPassFilter2p.hpp"

#include "core/math/Vector3.hpp"

template class LowPassFilter2p<float>;
template class LowPassFilter2p<Vector3<float>>;
