#pragma once
// Inverse and product of small square float matrices stored row-major as
// n*n arrays, for the estimators' and calibrators' least-squares steps.
//
// mat_inverse uses closed forms for n = 3 and 4 and an LU decomposition
// with a row pivot for other sizes; the callers use n up to 9.
//
// Context: reentrant. Sizes other than 3 and 4 allocate working matrices
// from the heap for the call and free them before returning, so call them
// outside interrupt context.

#include <cstdint>

// Writes the inverse of the n x n matrix `in` into `out` (both n*n floats,
// not overlapping) and returns true.
// n = 3, 4: a singular (|det| < FLT_EPSILON) or non-finite determinant
//   returns false with `out` untouched.
// other n: `out` is written in every case, and the result is false when any
//   element is NaN or infinite. A working matrix that cannot be allocated,
//   n = 0 or a null pointer return false with `out` untouched.
bool mat_inverse(const float *in, float *out, uint16_t n);

// The n x n product a b in a newly allocated, zero-filled array that the
// caller frees with delete[]; nullptr when the allocation fails.
float *matrix_multiply(const float *a, const float *b, uint16_t n);
