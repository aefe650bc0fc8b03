#pragma once
// HK_CompassNeighbours: what the compass front end needs of subsystems
// built elsewhere: the estimator's location, attitude and yaw-only
// estimate, the vehicle's armed and moving states, battery
// 0's current (motor compensation by current), and a further probe of CAN
// magnetometers run after the DroneCAN modules' (the tests' fake drivers
// come in through it). The defaults are neutral: no location, disarmed,
// no current reading, nothing more to probe. The vehicle (or a test with
// a truth-fed fake) installs its implementation with
// Compass::set_neighbours().
//
// Context: location and armed state from the main thread; the current
// from the compass drivers' bus threads (an unsynchronised float read).

#include "core/math/Matrix3.hpp"

#include <cstdint>

class Compass;

class HK_CompassNeighbours {
public:
    // The estimator's position (degrees); false while it has none.
    virtual bool ahrs_location_deg(float &lat_deg, float &lon_deg) const
    {
        (void)lat_deg;
        (void)lon_deg;
        return false;
    }
    // The estimator's roll and pitch (rad); level by default.
    virtual void ahrs_roll_pitch_rad(float &roll_rad, float &pitch_rad) const
    {
        roll_rad = 0.0f;
        pitch_rad = 0.0f;
    }
    // The estimator's body-to-earth rotation; level and north by default.
    // Read by the calibrators from the compass drivers' bus threads.
    virtual void ahrs_body_to_earth(Matrix3<float> &dcm) const { dcm = Matrix3<float>::identity(); }
    // The primary GPS's fix type (0-1 none, 2 2-D, 3 3-D; 0 when forced
    // off) and its position (degrees).
    virtual uint8_t gps_fix_type() const { return 0; }
    virtual void gps_location_deg(float &lat_deg, float &lon_deg) const
    {
        lat_deg = 0.0f;
        lon_deg = 0.0f;
    }
    // How long the vehicle has been likely moving (ms); false while it is
    // not.
    virtual bool likely_flying_ms(uint32_t &duration_ms) const
    {
        (void)duration_ms;
        return false;
    }
    // The estimator's yaw-only estimate: yaw (rad), its variance (rad²) and
    // the count of clipped weights; false without a yaw estimator or data.
    virtual bool yaw_estimate(float &yaw_rad, float &yaw_variance, uint8_t &clip_count) const
    {
        (void)yaw_rad;
        (void)yaw_variance;
        (void)clip_count;
        return false;
    }
    // Whether the vehicle is armed.
    virtual bool armed() const { return false; }
    // Battery 0's current in amperes; false when that monitor measures no
    // current.
    virtual bool battery_current_a(float &current_a) const
    {
        (void)current_a;
        return false;
    }

    // The first output channel carrying the output function (per-motor
    // compensation's motors are functions 33 to 36); false when none.
    virtual bool find_output_channel(uint8_t function, uint8_t &channel) const
    {
        (void)function;
        (void)channel;
        return false;
    }
    // The last pulse sent on an output channel (µs; 0 none).
    virtual uint16_t output_pulse_us(uint8_t channel) const
    {
        (void)channel;
        return 0;
    }

    // Probes further CAN magnetometers: each one found registers with the
    // front end (Compass::register_compass) and, when that gives it a
    // state, is kept with Compass::_add_backend. Called from init() and,
    // while disarmed, at most once a second from read(), after the
    // DroneCAN modules.
    virtual void probe_dronecan_compasses(Compass &compass) { (void)compass; }

protected:
    ~HK_CompassNeighbours() = default;
};
