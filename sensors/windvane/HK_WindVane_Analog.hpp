#pragma once
// HK_WindVane_Analog: a potentiometer wind vane on an analog pin
// (WNDVN_DIR_PIN): the voltage between WNDVN_DIR_V_MIN and _V_MAX spans
// 360° less the dead zone WNDVN_DIR_DZ, plus WNDVN_DIR_OFS. The
// calibration (WNDVN_CAL 1) records the voltage range while the vane is
// turned for 30 s and keeps it when it spans at least 1 V; it starts
// (the request pending until then) once the pin has been read in an
// earlier cycle, as a source just moved to its pin reads 0 V until its
// first conversion there.
//
// Context: main thread.

#include "hal/AnalogSource.hpp"
#include "sensors/windvane/HK_WindVane_Backend.hpp"

#include <cstdint>

class HK_WindVane_Analog : public HK_WindVane_Backend {
public:
    static constexpr uint32_t CAL_DURATION_MS = 30000;
    static constexpr float CAL_MIN_SPAN_V = 1.0f;

    explicit HK_WindVane_Analog(HK_WindVane &frontend);
    void update_direction() override;
    void calibrate() override;

private:
    HK_HAL::AnalogSource *_source = nullptr;
    float _current_v = 0.0f;
    bool _have_reading = false; // _current_v is a conversion of its pin
    uint32_t _cal_start_ms = 0;
    float _cal_min_v = 0.0f;
    float _cal_max_v = 0.0f;
};
