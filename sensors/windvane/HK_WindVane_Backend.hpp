#pragma once
// HK_WindVane_Backend: the base of the wind vane's direction and speed
// sensors. The front end owns one of each (the NMEA sensor may be both)
// and calls them from its 20 Hz update; a backend writes the front end's
// raw apparent direction (rad, from the bow) or raw apparent speed (m/s).
//
// Context: main thread.

#include <cstdint>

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
    // Whether an analog source's latest value is a conversion of pin: the
    // source was already on it in the previous cycle (a source just moved
    // to a pin reads 0 V until its first conversion there). Call once a
    // cycle, after the source took the pin.
    bool pin_read_before(uint8_t pin)
    {
        const bool before = pin == _read_pin;
        _read_pin = pin;
        return before;
    }

    HK_WindVane &_frontend;

private:
    uint8_t _read_pin = 255; // the pin of the last cycle's reading
};
