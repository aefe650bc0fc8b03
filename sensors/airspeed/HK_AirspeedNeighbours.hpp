#pragma once
// HK_AirspeedNeighbours: what the air and water speed front end needs of
// subsystems built beside or above it: the primary GPS's fix and
// velocity, the estimator's airspeed innovation, the throttle output, the
// barometer's static pressure and the ground-station link. The defaults
// are neutral: no fix, no estimator data, zero throttle, no barometer,
// nothing sent. The vehicle installs its implementation with
// HK_Airspeed::set_neighbours().
//
// Context: main thread, except static_pressure_pa (bus thread, from the
// SDP3X correction; it must only read a value).

#include <cstdint>

class HK_AirspeedNeighbours {
public:
    // Whether the primary GPS has at least a 3-D fix (a disabled receiver
    // has none).
    virtual bool gps_fix_3d() const { return false; }
    // Length of the primary GPS's 3-D velocity, m/s.
    virtual float gps_speed_3d_m_s() const { return 0.0f; }
    // The estimator's last airspeed innovation (m/s) and its variance
    // ((m/s)^2), with the age of that fusion (ms); false when it has none.
    virtual bool airspeed_health(float &innovation, float &innovation_variance,
                                 uint32_t &age_ms) const
    {
        (void)innovation;
        (void)innovation_variance;
        (void)age_ms;
        return false;
    }
    // The scaled throttle output (output function 70), -1..1.
    virtual float throttle_output() const { return 0.0f; }
    // The primary barometer's static pressure, Pa; false without one.
    virtual bool static_pressure_pa(float &pressure_pa) const
    {
        (void)pressure_pa;
        return false;
    }
    // Sends a named float value to the ground stations.
    virtual void send_named_float(const char *name, float value)
    {
        (void)name;
        (void)value;
    }

protected:
    ~HK_AirspeedNeighbours() = default;
};
