// Cost of one physics step of the simulated world, per vehicle model, with
// the vehicle moving (a turn at part throttle) and gusty wind. At 1 kHz the
// simulator spends this much host time per millisecond of virtual time,
// next to the firmware's own work in that millisecond.

#include "sim/world/VehicleFactory.hpp"
#include "sim/world/World.hpp"

#include <benchmark/benchmark.h>

namespace {

struct Pulses final : sim::ActuatorInput {
    uint16_t pulse_width_us(uint8_t channel) const override
    {
        // Steering or left side a little right, throttles and sail at part.
        return channel == 0 ? 1650 : 1700;
    }
};

void BM_WorldStep(benchmark::State &state)
{
    const sim::Frame frame = sim::Frame(state.range(0));
    sim::WorldConfig cfg;
    cfg.environment.wind_speed_m_s = 5.0;
    cfg.environment.gust_sigma_m_s = 1.0;
    const Pulses pulses;
    sim::World world(cfg, sim::make_vehicle_model(frame), pulses);
    for (int i = 0; i < 5000; i++) { // under way before measuring
        (void)world.step(0.001);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(world.step(0.001));
    }
    state.SetLabel(sim::frame_name(frame));
}
BENCHMARK(BM_WorldStep)->DenseRange(int(sim::Frame::ROVER), int(sim::Frame::BALANCEBOT));

} // namespace
