// Finiteness of a filter sample or state, for float and the vector types.
//
// The filters drop a non-finite input and restart from a non-finite state,
// so that one NaN or infinity cannot poison every later output. A vector is
// finite when every component is.
#pragma once

#include <cmath>

inline bool sample_is_finite(float value)
{
    return std::isfinite(value);
}

// Any vector type with is_nan() and is_inf() (Vector2, Vector3).
template <class V> bool sample_is_finite(const V &value)
{
    return !value.is_nan() && !value.is_inf();
}
