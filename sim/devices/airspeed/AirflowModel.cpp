/*
 * Turns one truth entry into the flow along the body axis, then adds the chip's zero offset and
 * noise to the dynamic pressure alone; density, static pressure and temperature pass through
 * unchanged.
 */
#include "sim/devices/airspeed/AirflowModel.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr double AIR_GAS_CONSTANT = 287.05; // J/(kg K)
constexpr double ZERO_C_IN_K = 273.15;
} // namespace

Airflow airflow_of(const GroundTruth &t)
{
    Airflow a;
    const Vec3 air_ned = t.velocity_ned_m_s - t.wind_ned_m_s;
    const Vec3 x_body = t.attitude.rotate(Vec3{1.0, 0.0, 0.0});
    a.u_m_s = air_ned.dot(x_body);
    a.static_pa = t.pressure_pa;
    a.temperature_c = t.temperature_c;
    a.rho_kg_m3 = t.pressure_pa / (AIR_GAS_CONSTANT * (t.temperature_c + ZERO_C_IN_K));
    // u times |u| keeps the sign of the flow: at 1.225 kg/m3, 10 m/s gives 61.25 Pa and -10 m/s
    // gives -61.25 Pa.
    a.q_pa = 0.5 * a.rho_kg_m3 * a.u_m_s * std::fabs(a.u_m_s);
    return a;
}

AirflowModel::AirflowModel(const char *device_name, const VirtualClockPort &clock,
                           const TruthHistory &truth, uint64_t run_seed, double zero_max_pa,
                           double noise_sd_pa)
    : SensorModel(device_name, SimSensor::AIRSPEED, clock, truth, run_seed),
      _noise_sd_pa(noise_sd_pa)
{
    // The first number of the chip's stream goes to the offset, ahead of any noise.
    _zero_pa = (2.0 * rng().uniform() - 1.0) * zero_max_pa;
}

Airflow AirflowModel::measure_at(uint64_t t_us)
{
    Airflow a = airflow_of(truth_at(t_us));
    if (!_ideal) {
        a.q_pa += _zero_pa + rng().normal() * _noise_sd_pa * noise_factor();
    }
    return a;
}

} // namespace sim
