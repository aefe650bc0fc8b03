// Speed of the system's printing engine on the texts the firmware formats
// most: integers for reports, floats for status texts, and a mixed line.

#include "hal/Util.hpp"

#include <benchmark/benchmark.h>

namespace {

// The unsigned product wraps modulo 2^32, so the hexadecimal field changes in many digits from one
// call to the next.
void BM_Integers(benchmark::State &state)
{
    char buf[64];
    unsigned i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            HK_HAL::Util::snprintf(buf, sizeof(buf), "%u %d 0x%08x", i, -int(i), i * 2654435761u));
        i++;
    }
}
BENCHMARK(BM_Integers);

// Growing by 1.37 from 0.001 and restarting above 1e6 gives a cycle of about 66 values, so the
// number of digits before the point varies from one to six.
void BM_FloatFixed(benchmark::State &state)
{
    char buf[64];
    float v = 0.001f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HK_HAL::Util::snprintf(buf, sizeof(buf), "%.2f", double(v)));
        v = v * 1.37f;
        if (v > 1e6f) {
            v = 0.001f;
        }
    }
}
BENCHMARK(BM_FloatFixed);

// Spans about 60 decades in some 53 steps, covering negative and positive exponents; the restart
// keeps v well inside the range of a float.
void BM_FloatExponent(benchmark::State &state)
{
    char buf[64];
    float v = 1e-30f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HK_HAL::Util::snprintf(buf, sizeof(buf), "%e", double(v)));
        v = v * 13.7f;
        if (v > 1e30f) {
            v = 1e-30f;
        }
    }
}
BENCHMARK(BM_FloatExponent);

void BM_StatusLine(benchmark::State &state)
{
    char buf[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(HK_HAL::Util::snprintf(
            buf, sizeof(buf), "%s: %5.1f%% batt %.2fV %-8s|", "GPS", 87.5, 12.34, "3D fix"));
    }
}
BENCHMARK(BM_StatusLine);

} // namespace
