/*
 * Turns the truth at one instant into a pressure and die temperature reading, adding independent
 * noise to each, scaled by the current noise factor; in ideal mode no random numbers are drawn.
 */
#include "sim/devices/baro/BaroModel.hpp"

namespace sim {

BaroModel::BaroModel(const char *device_name, const VirtualClockPort &clock,
                     const TruthHistory &truth, uint64_t run_seed)
    : SensorModel(device_name, SimSensor::BARO, clock, truth, run_seed)
{
}

BaroModel::Reading BaroModel::read_at(uint64_t t_us, double pressure_sd_pa, double temperature_sd_c)
{
    const GroundTruth &t = truth_at(t_us);
    Reading r{t.pressure_pa, die_temperature_c(t)};
    if (!_ideal) {
        r.pressure_pa += rng().normal() * pressure_sd_pa * noise_factor();
        r.temperature_c += rng().normal() * temperature_sd_c * noise_factor();
    }
    return r;
}

} // namespace sim
