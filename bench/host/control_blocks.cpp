// Cost of one step of the control blocks that run every loop: an S-curve
// move along a planned leg (the evaluation of one segment's closed form),
// a biquad low-pass step, a notch step and a PID update. Inputs change
// every iteration so nothing folds to a constant.

#include <benchmark/benchmark.h>

#include "core/control/QV_PID.hpp"
#include "core/control/SCurve.hpp"
#include "core/filter/LowPassFilter2p.hpp"
#include "core/filter/NotchFilter.hpp"
#include "core/math/Vector3.hpp"

namespace {

void BM_SCurveStep(benchmark::State &state)
{
    SCurve leg;
    leg.calculate_track(Vector3<float>(), Vector3<float>(100.0f, 20.0f, 0.0f), 5.0f, 2.5f, 1.5f,
                        2.0f, 1.0f, 50.0f, 5.0f);
    const float end_s = leg.segment(SCurve::SEGMENTS_MAX - 1).end_time;
    float t = 0.0f;
    for (auto _ : state) {
        Vector3<float> pos, vel, accel;
        leg.move_from_time_pos_vel_accel(t, pos, vel, accel);
        benchmark::DoNotOptimize(pos);
        benchmark::DoNotOptimize(vel);
        t = t + 0.0025f < end_s ? t + 0.0025f : 0.0f;
    }
}
BENCHMARK(BM_SCurveStep);

void BM_LowPassFilter2pStep(benchmark::State &state)
{
    LowPassFilter2p<float> lpf(1000.0f, 20.0f);
    float x = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lpf.apply(x));
        x += 0.001f;
    }
}
BENCHMARK(BM_LowPassFilter2pStep);

void BM_NotchFilterVector3Step(benchmark::State &state)
{
    float A, Q;
    NotchFilter<float>::calculate_A_and_Q(80.0f, 40.0f, 40.0f, A, Q);
    NotchFilter<Vector3<float>> notch;
    notch.init_with_A_and_Q(1000.0f, 80.0f, A, Q);
    Vector3<float> gyro(0.01f, -0.02f, 0.03f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(notch.apply(gyro));
        gyro.x += 0.0001f;
    }
}
BENCHMARK(BM_NotchFilterVector3Step);

void BM_PIDUpdate(benchmark::State &state)
{
    // All filters and the slew limiter active: the full path.
    QV_PID pid(0.2f, 0.2f, 0.01f, 0.1f, 1.0f, 10.0f, 10.0f, 20.0f, 5.0f);
    float measurement = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pid.update_all(1.0f, measurement, 0.0025f));
        measurement = measurement < 2.0f ? measurement + 0.001f : 0.0f;
    }
}
BENCHMARK(BM_PIDUpdate);

} // namespace
