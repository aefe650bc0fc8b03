#pragma once
// HK_Airspeed_Analog: a ratiometric differential-pressure sensor on an
// analog input (PIN). The pressure is the ratiometric voltage times 819
// Pa/V divided by PSI_RANGE, which acts as a plain scale factor (819 Pa/V
// is the common 5 V part's slope); it has no temperature.
//
// Context: main thread.

#include "hal/AnalogIn.hpp"
#include "hal/AnalogSource.hpp"
#include "sensors/airspeed/HK_Airspeed_Backend.hpp"

class HK_Airspeed_Analog : public HK_Airspeed_Backend {
public:
    static constexpr float PA_PER_VOLT = 819.0f;

    // Opens the analog source of PIN (none when the board has no free
    // channel).
    HK_Airspeed_Analog(HK_Airspeed &frontend, uint8_t instance);

    // True when the source exists.
    bool init() override;
    bool get_differential_pressure(float &pressure_pa) override;
    bool get_temperature(float &temperature_c) override
    {
        (void)temperature_c;
        return false;
    }

private:
    HK_HAL::AnalogSource *_source = nullptr;
};
