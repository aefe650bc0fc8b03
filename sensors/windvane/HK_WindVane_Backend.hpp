#pragma once
// HK_WindVane_Backend: the base of the wind vane's direction and speed
// sensors. The front end owns one of each (the NMEA sensor may be both)
// and calls them from its 20 Hz update; a backend writes the front end's
// raw apparent direction (rad, from the bow) or raw apparent speed (m/s).
//
// Context: main thread.

class HK_WindVane;
class HK_SerialManager;

class HK_WindVane_Backend {
public:
    explicit HK_WindVane_Backend(HK_WindVane &frontend) : _frontend(frontend) {}
    virtual ~HK_WindVane_Backend() = default;
    HK_WindVane_Backend(const HK_WindVane_Backend &) = delete;
    HK_WindVane_Backend &operator=(const HK_WindVane_Backend &) = delete;

    // Start-up; default nothing.
    virtual void init(const HK_SerialManager &serial_manager) { (void)serial_manager; }
    // Default nothing.
    virtual void update_speed() {}
    virtual void update_direction() {}
    // One step of a requested calibration; default: "WindVane: No cal
    // required" and WNDVN_CAL saved as 0.
    virtual void calibrate();

protected:
    HK_WindVane &_frontend;
};
