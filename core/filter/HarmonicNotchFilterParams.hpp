// The settings of one harmonic notch: a parameter group the vehicle keeps
// per notch, read by the inertial front end that owns the notch banks and
// by the vehicle's frequency tracking.
//
// ENABLE shows the rest of the group. FREQ, BW and ATT are the design of
// HarmonicNotchFilter::init(); HMNCS its harmonics bitmask; REF, FM_RAT
// and the update-rate bit of OPTS are read by the frequency tracking; MODE
// and the notch-count bits of OPTS by the inertial front end.
//
// Plain values, set by the parameter system at start-up and by the ground
// station later; read from the main loop and the sensor bus thread.
#pragma once

#include <cstdint>

#include "core/control/HK_ControlParamInfo.hpp"

class HarmonicNotchFilterParams {
public:
    HarmonicNotchFilterParams() = default;

    bool enabled() const { return _enable != 0; }
    float center_freq_hz() const { return _center_freq_hz; }
    float bandwidth_hz() const { return _bandwidth_hz; }
    float attenuation_dB() const { return _attenuation_dB; }
    uint32_t harmonics() const { return static_cast<uint32_t>(_harmonics); }
    float reference() const { return _reference; }
    int8_t tracking_mode() const { return _tracking_mode; }
    int16_t options() const { return _options; }
    float freq_min_ratio() const { return _freq_min_ratio; }

    void set_enable(bool on) { _enable = on ? 1 : 0; }
    void set_center_freq_hz(float hz) { _center_freq_hz = hz; }
    void set_bandwidth_hz(float hz) { _bandwidth_hz = hz; }
    void set_attenuation_dB(float db) { _attenuation_dB = db; }
    void set_harmonics(uint32_t mask) { _harmonics = static_cast<int32_t>(mask); }
    void set_reference(float ref) { _reference = ref; }
    void set_tracking_mode(int8_t mode) { _tracking_mode = mode; }
    void set_options(int16_t options) { _options = options; }
    void set_freq_min_ratio(float ratio) { _freq_min_ratio = ratio; }

    // The parameter group: ENABLE 1 (shows the rest), FREQ 2, BW 3, ATT 4,
    // HMNCS 5, REF 6, MODE 7, OPTS 8, FM_RAT 9.
    static const HK_ControlParamInfo PARAM_TABLE[];
    static const uint8_t PARAM_COUNT;

private:
    int8_t _enable = 0;            // notch enabled
    float _center_freq_hz = 80.0f; // base centre frequency, Hz
    float _bandwidth_hz = 40.0f;   // bandwidth, Hz
    float _attenuation_dB = 40.0f; // attenuation, dB
    int32_t _harmonics = 3;        // bit i selects harmonic i + 1 (1 and 2)
    float _reference = 0.0f;       // reference value for frequency scaling
    int8_t _tracking_mode = 1;     // frequency-tracking mode
    int16_t _options = 0;          // option bits
    float _freq_min_ratio = 1.0f;  // minimum-frequency ratio
};
