/*
 * Inverts small square matrices, choosing the method by size. Sizes 3 and 4 divide the adjugate by
 * the determinant and need no heap. The others reorder rows with a pivot matrix P, split P A into
 * L U, invert both triangles and multiply back as U^-1 L^-1 P. The products come from
 * matrix_multiply() as plain arrays that inverse_lu() must free, while its work matrices free
 * themselves.
 */
#include "core/math/HK_MatrixInverse.hpp"

#include <cfloat>
#include <cmath>
#include <new>

namespace {

// The threshold is absolute, so it depends on the scale of the matrix: 0.004 times the 3x3
// identity has determinant 6.4e-8 and is rejected.
bool is_finite_nonzero_det(float det)
{
    return std::fabs(det) >= FLT_EPSILON && !std::isinf(det) && !std::isnan(det);
}

bool inverse3x3(const float m[], float out[])
{
    const float det = m[0] * (m[4] * m[8] - m[7] * m[5]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                      m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (!is_finite_nonzero_det(det)) {
        return false;
    }
    const float inv_det = 1.0f / det;
    // Each element is a cofactor of the transposed position over the determinant. Later lines
    // still read m, which is why out must not overlap it.
    out[0] = (m[4] * m[8] - m[7] * m[5]) * inv_det;
    out[1] = (m[2] * m[7] - m[1] * m[8]) * inv_det;
    out[2] = (m[1] * m[5] - m[2] * m[4]) * inv_det;
    out[3] = (m[5] * m[6] - m[3] * m[8]) * inv_det;
    out[4] = (m[0] * m[8] - m[2] * m[6]) * inv_det;
    out[5] = (m[3] * m[2] - m[0] * m[5]) * inv_det;
    out[6] = (m[3] * m[7] - m[6] * m[4]) * inv_det;
    out[7] = (m[6] * m[1] - m[0] * m[7]) * inv_det;
    out[8] = (m[0] * m[4] - m[3] * m[1]) * inv_det;
    return true;
}

// Determinant of the 3x3 minor of the 4x4 matrix m without row r and
// column c.
float minor4(const float m[], int r, int c)
{
    // With r and c in 0-3, exactly nine elements remain, gathered in row order.
    float s[9];
    int k = 0;
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            if (i != r && j != c) {
                s[k++] = m[i * 4 + j];
            }
        }
    }
    return s[0] * (s[4] * s[8] - s[5] * s[7]) - s[1] * (s[3] * s[8] - s[5] * s[6]) +
           s[2] * (s[3] * s[7] - s[4] * s[6]);
}

bool inverse4x4(const float m[], float out[])
{
    // Cofactors, stored transposed (the adjugate): adj[j][i] = C[i][j].
    float adj[16];
    // All sixteen cofactors are collected before the determinant is known, so out stays untouched
    // if the matrix is rejected.
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            const float sign = ((i + j) & 1) != 0 ? -1.0f : 1.0f;
            adj[j * 4 + i] = sign * minor4(m, i, j);
        }
    }
    // Expansion along the first row: the cofactors of row 0 sit in
    // column 0 of the adjugate.
    const float det = m[0] * adj[0] + m[1] * adj[4] + m[2] * adj[8] + m[3] * adj[12];
    if (!is_finite_nonzero_det(det)) {
        return false;
    }
    const float inv_det = 1.0f / det;
    for (int i = 0; i < 16; i++) {
        out[i] = adj[i] * inv_det;
    }
    return true;
}

// A zero-filled n x n work matrix that frees itself.
class WorkMatrix {
public:
    // The cast keeps n * n out of signed int, which large sizes would overflow. The zero fill
    // matters: the LU steps write only one triangle of their outputs, yet matrix_multiply() reads
    // every element.
    explicit WorkMatrix(uint16_t n) : _m(new (std::nothrow) float[uint32_t(n) * n]()) {}
    ~WorkMatrix() { delete[] _m; }
    WorkMatrix(const WorkMatrix &) = delete;
    WorkMatrix &operator=(const WorkMatrix &) = delete;
    bool ok() const { return _m != nullptr; }
    float *get() { return _m; }

private:
    float *_m;
};

// Row pivot: for each column j, the row at or below j with the largest
// magnitude in that column of the (unpermuted) input; rows j and that row
// of the identity are swapped.
void build_pivot(const float *in, float *pivot, uint16_t n)
{
    // Starting from the identity, each swap of rows here becomes the same swap of rows in the
    // product P A.
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t j = 0; j < n; j++) {
            pivot[i * n + j] = i == j ? 1.0f : 0.0f;
        }
    }
    for (uint16_t j = 0; j < n; j++) {
        uint16_t max_row = j;
        for (uint16_t i = j; i < n; i++) {
            if (std::fabs(in[i * n + j]) > std::fabs(in[max_row * n + j])) {
                max_row = i;
            }
        }
        if (max_row != j) {
            for (uint16_t k = 0; k < n; k++) {
                const float t = pivot[j * n + k];
                pivot[j * n + k] = pivot[max_row * n + k];
                pivot[max_row * n + k] = t;
            }
        }
    }
}

// Doolittle decomposition of a into unit lower-triangular l and upper
// triangular u, without further pivoting.
void decompose_lu(const float *a, float *l, float *u, uint16_t n)
{
    // Row i of u must come before column i of l, which divides by u[i][i]. For rows (6, 3) and (4,
    // 3), u gets 6 and 3, l gets 4 / 6 = 0.667, and the last element of u is 3 - 0.667 * 3 = 1. A
    // zero divisor is not tested here; inverse_lu() looks for NaN and infinity in the finished
    // result.
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t k = i; k < n; k++) {
            float sum = 0.0f;
            for (uint16_t j = 0; j < i; j++) {
                sum += l[i * n + j] * u[j * n + k];
            }
            u[i * n + k] = a[i * n + k] - sum;
        }
        for (uint16_t k = i; k < n; k++) {
            if (k == i) {
                l[i * n + i] = 1.0f;
                continue;
            }
            float sum = 0.0f;
            for (uint16_t j = 0; j < i; j++) {
                sum += l[k * n + j] * u[j * n + i];
            }
            l[k * n + i] = (a[k * n + i] - sum) / u[i * n + i];
        }
    }
}

// Inverse of upper-triangular u by back substitution from the last row.
void invert_upper(const float *u, float *inv, uint16_t n)
{
    // Row i uses the finished rows below it, so the order is last to first; the signed index lets
    // the loop end below 0. With u rows (6, 3) and (0, 1), the corner element is -3 * 1 / 6 =
    // -0.5.
    for (int i = n - 1; i >= 0; i--) {
        inv[i * n + i] = 1.0f / u[i * n + i];
        for (int j = i + 1; j < n; j++) {
            float sum = 0.0f;
            for (int k = i + 1; k <= j; k++) {
                sum += u[i * n + k] * inv[k * n + j];
            }
            inv[i * n + j] = -sum * inv[i * n + i];
        }
    }
}

// Inverse of unit lower-triangular l by forward substitution.
void invert_unit_lower(const float *l, float *inv, uint16_t n)
{
    for (uint16_t i = 0; i < n; i++) {
        inv[i * n + i] = 1.0f;
        for (uint16_t j = 0; j < i; j++) {
            float sum = 0.0f;
            // Starts at j because inv is zero above its diagonal; rows before i are already
            // complete.
            for (uint16_t k = j; k < i; k++) {
                sum += l[i * n + k] * inv[k * n + j];
            }
            inv[i * n + j] = -sum;
        }
    }
}

bool inverse_lu(const float *in, float *out, uint16_t n)
{
    WorkMatrix pivot(n);
    WorkMatrix lower(n);
    WorkMatrix upper(n);
    WorkMatrix lower_inv(n);
    WorkMatrix upper_inv(n);
    if (!pivot.ok() || !lower.ok() || !upper.ok() || !lower_inv.ok() || !upper_inv.ok()) {
        return false;
    }
    // From P A = L U follows A^-1 = U^-1 L^-1 P, so P must come last, on the right. For rows (4,
    // 3) and (6, 3), P swaps the two rows, and the result is (-0.5, 0.5) and (1, -0.667).
    build_pivot(in, pivot.get(), n);
    float *permuted = matrix_multiply(pivot.get(), in, n);
    if (permuted == nullptr) {
        return false;
    }
    decompose_lu(permuted, lower.get(), upper.get(), n);
    delete[] permuted;
    invert_upper(upper.get(), upper_inv.get(), n);
    invert_unit_lower(lower.get(), lower_inv.get(), n);

    float *ul = matrix_multiply(upper_inv.get(), lower_inv.get(), n);
    if (ul == nullptr) {
        return false;
    }
    float *result = matrix_multiply(ul, pivot.get(), n);
    delete[] ul;
    if (result == nullptr) {
        return false;
    }
    // The loop does not stop at the first bad element, so out is filled completely even when the
    // result is false.
    bool finite = true;
    for (uint32_t i = 0; i < uint32_t(n) * n; i++) {
        out[i] = result[i];
        if (std::isnan(result[i]) || std::isinf(result[i])) {
            finite = false;
        }
    }
    delete[] result;
    return finite;
}

} // namespace

// The product goes into its own array, so a and b are never overwritten, even when both are the
// same matrix.
float *matrix_multiply(const float *a, const float *b, uint16_t n)
{
    float *c = new (std::nothrow) float[uint32_t(n) * n]();
    if (c == nullptr) {
        return nullptr;
    }
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t j = 0; j < n; j++) {
            float sum = 0.0f;
            for (uint16_t k = 0; k < n; k++) {
                sum += a[i * n + k] * b[k * n + j];
            }
            c[i * n + j] = sum;
        }
    }
    return c;
}

bool mat_inverse(const float *in, float *out, uint16_t n)
{
    if (in == nullptr || out == nullptr || n == 0) {
        return false;
    }
    switch (n) {
    case 3:
        return inverse3x3(in, out);
    case 4:
        return inverse4x4(in, out);
    default:
        return inverse_lu(in, out, n);
    }
}
