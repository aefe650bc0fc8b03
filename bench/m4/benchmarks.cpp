// The benchmark table of the Cortex-M4F harness and the image's main.
//
// Each row calls firmware code from the arm build's libraries once per
// run. Inputs live in the global `bench` record, which the compiler must
// assume anything may change, and results are stored back into it, so no
// call can be folded away or hoisted out of the measuring loop.
//
// To add a benchmark: add one row to BENCHMARKS (a name and a lambda that
// makes one call), and if it needs inputs or state, a member of BenchState.
#include <cmath>
#include <cstdint>

#include "bench/m4/HK_BenchRunner.hpp"
#include "bench/m4/HK_Semihost.hpp"
#include "hal/Util.hpp"

// Inputs and outputs of the benchmarks. External linkage on purpose: the
// optimiser cannot prove the values constant.
struct BenchState {
    float x = 0.7f;
    float y = -1.3f;
    float out = 0.0f;
    float value = -1234.5678f;  // printed by the printing engine
    char text[32] = {};
    int length = 0;
};
BenchState bench;

namespace {

const HK_Benchmark BENCHMARKS[] = {
    {"printing engine: \"%.3f\" of -1234.5678",
     [](uint32_t) {
         bench.length = HK_HAL::Util::snprintf(bench.text, sizeof(bench.text), "%.3f",
                                               static_cast<double>(bench.value));
     }},
    {"sinf (runtime library)", [](uint32_t) { bench.out = sinf(bench.x); }},
    {"atan2f (runtime library)", [](uint32_t) { bench.out = atan2f(bench.y, bench.x); }},
    {"sqrtf (runtime library)", [](uint32_t) { bench.out = sqrtf(bench.x); }},
};

}  // namespace

int main()
{
    HK_Semihost::write("Halvark firmware on the emulated Cortex-M4F: instructions per call\n");
    HK_BenchRunner runner;
    if (!runner.calibrate()) {
        return 1;
    }
    runner.run(BENCHMARKS, sizeof(BENCHMARKS) / sizeof(BENCHMARKS[0]));
    return 0;
}
