/*
 * Keeps a range-checked configuration, the mean wind derived from it and a gust state that step()
 * advances. The wind query adds mean and gust, while the current, atmosphere and magnetic queries
 * are worked out on demand and change nothing. Code that replaces _config must call
 * set_mean_wind() afterwards, or the wind keeps its old mean.
 */
#include "sim/world/Environment.hpp"

#include "sim/world/WmmField.hpp"
#include "sim/SimConstants.hpp"

#include <cassert>
#include <cmath>

namespace sim {

namespace {

constexpr double LAPSE_RATE_K_M = 0.0065; // troposphere temperature lapse
constexpr double KELVIN = 273.15;
constexpr double PRESSURE_EXPONENT = 5.25588; // g M / (R L) of the standard atmosphere

// One row of the limits table. The member pointer lets check() walk the fields in a loop, so a new
// limit needs just a new row.
struct Range {
    double EnvironmentConfig::*field;
    double min;
    double max;
    bool min_open; // the minimum itself is not allowed
    const char *error;
};

const Range RANGES[] = {
    {&EnvironmentConfig::wind_speed_m_s, 0.0, 60.0, false, "wind speed must be 0..60 m/s"},
    {&EnvironmentConfig::wind_from_deg, -360.0, 360.0, false,
     "wind direction must be -360..360 degrees"},
    {&EnvironmentConfig::gust_sigma_m_s, 0.0, 30.0, false, "gust deviation must be 0..30 m/s"},
    {&EnvironmentConfig::gust_tau_s, 0.0, 3600.0, true,
     "gust time must be above 0, at most 3600 s"},
    {&EnvironmentConfig::current_north_m_s, -10.0, 10.0, false, "current must be -10..10 m/s"},
    {&EnvironmentConfig::current_east_m_s, -10.0, 10.0, false, "current must be -10..10 m/s"},
    {&EnvironmentConfig::temperature_offset_c, -60.0, 60.0, false,
     "temperature offset must be -60..60 C"},
};

} // namespace

// The first failing row in table order supplies the message; error is not written on success.
bool Environment::check(const EnvironmentConfig &config, const char *&error)
{
    for (const Range &r : RANGES) {
        const double v = config.*r.field;
        // Written so that NaN fails too.
        const bool above_min = r.min_open ? v > r.min : v >= r.min;
        if (!(above_min && v <= r.max)) {
            error = r.error;
            return false;
        }
    }
    return true;
}

Environment::Environment(const EnvironmentConfig &config, uint64_t seed, const MagFieldModel *mag)
    : _config(config), _random(seed), _mag(mag)
{
    const char *error = nullptr;
    const bool ok = check(config, error);
    assert(ok && "environment configuration out of range");
    (void)ok;
    set_mean_wind();
    // _own_mag holds just the default model and keeps it alive for _mag; with a borrowed model it
    // stays empty.
    if (_mag == nullptr) {
        _own_mag = std::make_unique<WmmField>();
        _mag = _own_mag.get();
    }
}

bool Environment::configure(const EnvironmentConfig &config, const char *&error)
{
    if (!check(config, error)) {
        return false;
    }
    _config = config;
    set_mean_wind();
    return true;
}

void Environment::set_mean_wind()
{
    // Holds the direction the wind comes from, in radians; the minus signs below turn it into the
    // direction the air moves to. 5 m/s from 90 degrees gives north 0, east -5.
    const double to = _config.wind_from_deg * DEG_TO_RAD;
    _mean_n_m_s = -_config.wind_speed_m_s * std::cos(to);
    _mean_e_m_s = -_config.wind_speed_m_s * std::sin(to);
}

void Environment::step(double dt_s)
{
    // Returning here draws nothing from _random, so the sequence does not advance while gusts are
    // off.
    if (_config.gust_sigma_m_s <= 0.0) {
        _gust_n_m_s = 0.0;
        _gust_e_m_s = 0.0;
        return;
    }
    // Exact discretisation of the Gauss-Markov process over dt_s.
    const double keep = std::exp(-dt_s / _config.gust_tau_s);
    // Scaled so that the deviation stays at sigma for any step length: sigma² keep² + sigma² (1 -
    // keep²) = sigma². With dt equal to tau, keep is 0.368 and drive 0.93 sigma.
    const double drive = _config.gust_sigma_m_s * std::sqrt(1.0 - keep * keep);
    // North draws before east; swapping the two would change the gusts a given seed produces.
    _gust_n_m_s = _gust_n_m_s * keep + drive * _random.normal();
    _gust_e_m_s = _gust_e_m_s * keep + drive * _random.normal();
}

Vec3 Environment::wind_ned_m_s() const
{
    return {_mean_n_m_s + _gust_n_m_s, _mean_e_m_s + _gust_e_m_s, 0.0};
}

Vec3 Environment::current_ned_m_s() const
{
    return {_config.current_north_m_s, _config.current_east_m_s, 0.0};
}

double Environment::temperature_c(double alt_m) const
{
    return SEA_LEVEL_TEMPERATURE_C + _config.temperature_offset_c - LAPSE_RATE_K_M * alt_m;
}

double Environment::pressure_pa(double alt_m) const
{
    const double t0 = SEA_LEVEL_TEMPERATURE_C + KELVIN;
    // The temperature offset does not enter here, so it leaves pressure alone. At 1000 m the base
    // is 1 - 6.5 / 288.15 = 0.9774, giving about 89 875 Pa. The base must stay positive, which
    // holds below about 44 330 m.
    return SEA_LEVEL_PRESSURE_PA * std::pow(1.0 - LAPSE_RATE_K_M * alt_m / t0, PRESSURE_EXPONENT);
}

Vec3 Environment::mag_field_ned_gauss(double lat_deg, double lon_deg, double alt_m) const
{
    double intensity, declination, inclination;
    (void)_mag->field(lat_deg, lon_deg, alt_m, intensity, declination, inclination);
    const double horizontal = intensity * std::cos(inclination * DEG_TO_RAD);
    // Declination turns the horizontal part from north towards east; a positive inclination gives
    // a positive down component.
    return {horizontal * std::cos(declination * DEG_TO_RAD),
            horizontal * std::sin(declination * DEG_TO_RAD),
            intensity * std::sin(inclination * DEG_TO_RAD)};
}

} // namespace sim
