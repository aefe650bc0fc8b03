// Cost of the math hot paths: fixed rotations of sensor vectors, the
// quaternion product, normalisation and vector rotation, Matrix3 times a
// vector and CRC-32 over a block. Inputs change every iteration so nothing
// folds to a constant.

#include <benchmark/benchmark.h>

#include "core/math/HK_CRC.hpp"
#include "core/math/Matrix3.hpp"
#include "core/math/QuaternionT.hpp"
#include "core/math/Vector3.hpp"

namespace {

void BM_Vector3RotateAllFixed(benchmark::State &state)
{
    Vector3<float> v(0.1f, -0.2f, 9.8f);
    uint8_t r = 0;
    for (auto _ : state) {
        v.rotate(static_cast<Rotation>(r));
        benchmark::DoNotOptimize(v);
        r = r + 1 < ROTATION_MAX ? r + 1 : 0;
    }
}
BENCHMARK(BM_Vector3RotateAllFixed);

void BM_Vector3RotateYaw45(benchmark::State &state)
{
    Vector3<float> v(0.1f, -0.2f, 9.8f);
    for (auto _ : state) {
        v.rotate(ROTATION_YAW_45);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_Vector3RotateYaw45);

void BM_QuaternionMultiply(benchmark::State &state)
{
    Quaternion q;
    q.from_euler(0.1f, 0.2f, 0.3f);
    Quaternion step;
    step.from_axis_angle(Vector3<float>(0.001f, -0.002f, 0.0005f));
    for (auto _ : state) {
        q *= step;
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_QuaternionMultiply);

void BM_QuaternionNormalize(benchmark::State &state)
{
    Quaternion q(1.0f, 0.01f, 0.02f, 0.03f);
    for (auto _ : state) {
        q.q1 += 1e-6f;
        q.normalize();
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_QuaternionNormalize);

void BM_QuaternionRotateVector(benchmark::State &state)
{
    Quaternion q;
    q.from_euler(0.1f, 0.2f, 0.3f);
    Vector3<float> v(1.0f, 2.0f, 3.0f);
    for (auto _ : state) {
        v = q * v;
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_QuaternionRotateVector);

void BM_Matrix3TimesVector(benchmark::State &state)
{
    Matrix3<float> m;
    m.from_euler(0.1f, 0.2f, 0.3f);
    Vector3<float> v(1.0f, 2.0f, 3.0f);
    for (auto _ : state) {
        v = m * v;
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_Matrix3TimesVector);

// CRC-32 over a 1 KiB block with the table-driven or the bitwise form.
template <uint32_t (*CRC)(uint32_t, const uint8_t *, uint32_t)>
void BM_Crc32Block(benchmark::State &state)
{
    uint8_t block[1024];
    for (uint32_t i = 0; i < sizeof(block); i++) {
        block[i] = uint8_t(i * 31 + 7);
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (auto _ : state) {
        crc = CRC(crc, block, sizeof(block));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof(block)));
}
BENCHMARK_TEMPLATE(BM_Crc32Block, crc_crc32);
BENCHMARK_TEMPLATE(BM_Crc32Block, crc32_small);

} // namespace
