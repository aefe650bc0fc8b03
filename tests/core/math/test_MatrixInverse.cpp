#include "core/math/HK_MatrixInverse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

// Let an allocation too large for the heap fail with null, as it does on
// the board, instead of stopping the sanitizer.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

// A well-conditioned n x n test matrix: diagonally heavy with a fixed
// pattern off the diagonal; `zero_diagonal_row` forces a row pivot.
std::vector<float> test_matrix(uint16_t n, int zero_diagonal_row)
{
    std::vector<float> m(size_t(n) * n);
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t j = 0; j < n; j++) {
            m[i * n + j] = float((i * 7 + j * 3) % 5) - 2.0f;
        }
        m[i * n + i] += float(n) * 2.0f + 3.0f;
    }
    if (zero_diagonal_row >= 0) {
        m[zero_diagonal_row * n + zero_diagonal_row] = 0.0f;
    }
    return m;
}

// Largest deviation of in * out from the identity, in double.
double identity_error(const std::vector<float> &in, const std::vector<float> &out, uint16_t n)
{
    double worst = 0;
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t j = 0; j < n; j++) {
            double sum = 0;
            for (uint16_t k = 0; k < n; k++) {
                sum += double(in[i * n + k]) * double(out[k * n + j]);
            }
            worst = std::fmax(worst, std::fabs(sum - (i == j ? 1.0 : 0.0)));
        }
    }
    return worst;
}

TEST(MatInverse, InvertsEverySize)
{
    struct Case {
        uint16_t n;
        int zero_diagonal_row;
    };
    const Case cases[] = {{1, -1}, {2, -1}, {3, -1}, {3, 0},  {4, -1}, {4, 2},
                          {5, -1}, {5, 0},  {6, 3},  {9, -1}, {9, 0}};
    for (const Case &c : cases) {
        const std::vector<float> in = test_matrix(c.n, c.zero_diagonal_row);
        std::vector<float> out(in.size(), 0.0f);
        EXPECT_TRUE(mat_inverse(in.data(), out.data(), c.n)) << "n " << c.n;
        EXPECT_LT(identity_error(in, out, c.n), 1e-5) << "n " << c.n;
    }
}

TEST(MatInverse, ClosedFormsRejectSingularWithoutWriting)
{
    struct Case {
        uint16_t n;
        std::vector<float> in;
    };
    const Case cases[] = {
        {3, {1, 2, 3, 2, 4, 6, 0, 1, 1}},
        {3, std::vector<float>(9, 0.0f)},
        {3, {1e20f, 0, 0, 0, 1e20f, 0, 0, 0, 1e20f}}, // infinite determinant
        {4, {1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 1, 0, 1, 0}},
        {4, std::vector<float>(16, 0.0f)},
        {4, {1e15f, 0, 0, 0, 0, 1e15f, 0, 0, 0, 0, 1e15f, 0, 0, 0, 0, 1e15f}},
    };
    for (const Case &c : cases) {
        std::vector<float> out(c.in.size(), 42.0f);
        EXPECT_FALSE(mat_inverse(c.in.data(), out.data(), c.n)) << "n " << c.n;
        for (float v : out) {
            EXPECT_EQ(v, 42.0f);
        }
    }
}

TEST(MatInverse, GeneralSizeSingularWritesNonFiniteAndFails)
{
    const std::vector<float> zero(36, 0.0f);
    std::vector<float> out(36, 42.0f);
    EXPECT_FALSE(mat_inverse(zero.data(), out.data(), 6));
    bool any_non_finite = false;
    for (float v : out) {
        any_non_finite = any_non_finite || std::isnan(v) || std::isinf(v);
    }
    EXPECT_TRUE(any_non_finite);
}

TEST(MatInverse, BadArgumentsFail)
{
    float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float out[9] = {};
    EXPECT_FALSE(mat_inverse(m, out, 0));
    EXPECT_FALSE(mat_inverse(nullptr, out, 3));
    EXPECT_FALSE(mat_inverse(m, nullptr, 3));
}

TEST(MatInverse, WorkMatricesThatCannotBeAllocatedFail)
{
    // 40000 x 40000 work matrices cannot be had; the inverse fails before
    // it reads the input or writes the output.
    float in[4] = {1, 0, 0, 1};
    float out[4] = {42, 42, 42, 42};
    EXPECT_FALSE(mat_inverse(in, out, 40000));
    for (float v : out) {
        EXPECT_EQ(v, 42.0f);
    }
    EXPECT_EQ(matrix_multiply(in, in, 40000), nullptr);
}

TEST(MatInverse, MatrixMultiply)
{
    const float a[4] = {1, 2, 3, 4};
    const float b[4] = {5, 6, 7, 8};
    float *c = matrix_multiply(a, b, 2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c[0], 19.0f);
    EXPECT_EQ(c[1], 22.0f);
    EXPECT_EQ(c[2], 43.0f);
    EXPECT_EQ(c[3], 50.0f);
    delete[] c;
}

} // namespace
