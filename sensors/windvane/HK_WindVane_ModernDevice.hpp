#pragma once
// HK_WindVane_ModernDevice: a hot-wire anemometer (Modern Device wind
// sensor rev. P) on analog pins: the wind signal (WNDVN_SPEED_PIN) above
// its zero-wind voltage WNDVN_SPEED_OFS, corrected for the air
// temperature from its temperature pin (WNDVN_TEMP_PIN; 28 °C without),
// gives speed = 24.254896 (d / T^0.115157)^3.009364 m/s. The calibration
// (WNDVN_CAL 2, in calm air) takes the present voltage as the zero; it
// waits (the request stays pending) until the wind pin has been read in
// an earlier cycle, as a source just moved to its pin reads 0 V until its
// first conversion there.
//
// Context: main thread.

#include "hal/AnalogSource.hpp"
#include "sensors/windvane/HK_WindVane_Backend.hpp"

class HK_WindVane_ModernDevice : public HK_WindVane_Backend {
public:
    explicit HK_WindVane_ModernDevice(HK_WindVane &frontend);
    void update_speed() override;
    void calibrate() override;

    // m/s of a wind-signal voltage above the zero (V) at temperature_c.
    static float speed_of(float d_v, float temperature_c);

private:
    HK_HAL::AnalogSource *_speed_source = nullptr;
    HK_HAL::AnalogSource *_temp_source = nullptr;
    float _current_v = 0.0f;
    bool _have_reading = false; // _current_v is a conversion of its pin
};
