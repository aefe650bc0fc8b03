// The world around the vehicle: wind with gusts, water current, the
// atmosphere and the magnetic field.
//
// The World advances it once per physics step. The wind is a mean wind
// plus horizontal gusts, each axis a first-order Gauss-Markov process
// (deviation gust_sigma_m_s, correlation time gust_tau_s) drawn from the
// seeded SimRandom, so the same seed gives the same gusts. The current is
// constant and uniform. Pressure and temperature follow the standard
// atmosphere's troposphere, shifted by a temperature offset. Gravity is
// the standard 9.80665 m/s^2 everywhere.
#pragma once

#include "sim/world/MagFieldModel.hpp"
#include "sim/SimRandom.hpp"
#include "sim/world/Vec3.hpp"

#include <cstdint>
#include <memory>

namespace sim {

struct EnvironmentConfig {
    double wind_speed_m_s = 0.0;       // mean wind speed (0..60)
    double wind_from_deg = 0.0;        // where the mean wind comes from, degrees from north
    double gust_sigma_m_s = 0.0;       // gust deviation per horizontal axis (0..30)
    double gust_tau_s = 5.0;           // gust correlation time (> 0)
    double current_north_m_s = 0.0;    // water current, towards north
    double current_east_m_s = 0.0;     // water current, towards east
    double temperature_offset_c = 0.0; // added to the standard atmosphere (-60..60)
};

class Environment {
public:
    static constexpr double SEA_LEVEL_PRESSURE_PA = 101325.0;
    static constexpr double SEA_LEVEL_TEMPERATURE_C = 15.0;

    // Checks config: on a value outside its range returns false with a
    // one-line message in error, and the environment keeps its old config.
    [[nodiscard]] static bool check(const EnvironmentConfig &config, const char *&error);

    // config must pass check() (asserted). mag is borrowed and must outlive
    // the environment; nullptr selects the World Magnetic Model (WmmField).
    Environment(const EnvironmentConfig &config, uint64_t seed, const MagFieldModel *mag);

    // Replaces the configuration (mean wind, gusts, current, temperature)
    // from the next step on; the gust state carries over. Returns false
    // with a message in error, changing nothing, when check() fails.
    [[nodiscard]] bool configure(const EnvironmentConfig &config, const char *&error);
    const EnvironmentConfig &config() const { return _config; }

    // Advances the gusts by dt_s.
    void step(double dt_s);

    // Air velocity over ground (direction the air moves to), north-east-down.
    Vec3 wind_ned_m_s() const;
    // Water velocity over ground, north-east-down.
    Vec3 current_ned_m_s() const;
    // Static pressure and air temperature at alt_m above mean sea level.
    double pressure_pa(double alt_m) const;
    double temperature_c(double alt_m) const;
    // The earth's field at the place in the north-east-down frame, gauss.
    Vec3 mag_field_ned_gauss(double lat_deg, double lon_deg, double alt_m) const;

private:
    EnvironmentConfig _config;
    SimRandom _random;
    std::unique_ptr<MagFieldModel> _own_mag;
    const MagFieldModel *_mag;
    double _gust_n_m_s = 0.0;
    double _gust_e_m_s = 0.0;
    // The mean wind's components, worked out when it is configured (the
    // wind is read twice per physics step).
    double _mean_n_m_s = 0.0;
    double _mean_e_m_s = 0.0;
    void set_mean_wind();
};

} // namespace sim
