#pragma once
// HK_CompassNeighbours: what the compass front end needs of subsystems
// built elsewhere: the estimator's location and attitude, the armed state
// and battery
// 0's current (motor compensation by current), and a further probe of CAN
// magnetometers run after the DroneCAN modules' (the tests' fake drivers
// come in through it). The defaults are neutral: no location, disarmed,
// no current reading, nothing more to probe. The vehicle (or a test with
// a truth-fed fake) installs its implementation with
// Compass::set_neighbours().
//
// Context: location and armed state from the main thread; the current
// from the compass drivers' bus threads (an unsynchronised float read).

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
    // Whether the vehicle is armed.
    virtual bool armed() const { return false; }
    // Battery 0's current in amperes; false when that monitor measures no
    // current.
    virtual bool battery_current_a(float &current_a) const
    {
        (void)current_a;
        return false;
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
