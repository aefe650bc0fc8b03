#pragma once
// HK_VectorLength: the vector steps that follow from a length and a dot
// product alone, written once; Vector2 and Vector3 forward their members
// of the same names to them.
//
// V provides length(), the dot product V * V, scaling by its component type
// (*, *=, /=) and a zero vector V(). Plain function templates: the vectors
// keep their layout and the calls inline.

#include <cfloat>

namespace HK_VectorLength {

// Scales v to unit length in place and returns the old length. A zero
// vector stays zero (and 0 is returned) instead of becoming NaN.
template <typename V> float normalize(V &v)
{
    const float len = v.length();
    if (len > 0.0f) {
        v /= len;
    }
    return len;
}

// The projection of a onto v: v (a.v) / (v.v); zero when v is zero.
template <typename V> V projected(const V &a, const V &v)
{
    const auto vv = v * v;
    return vv > 0 ? v * ((a * v) / vv) : V();
}

// When the length of v exceeds max_length (and is at least FLT_EPSILON),
// scales v to max_length and returns true; else false.
template <typename V> bool limit_length(V &v, float max_length)
{
    const float len = v.length();
    if (len > max_length && len >= FLT_EPSILON) {
        v *= max_length / len;
        return true;
    }
    return false;
}

} // namespace HK_VectorLength
