#pragma once
// RSSISourcesHAL: HK_RSSI's sources on the real board: an analog source
// of the HAL (made at the first analog read), a PWM input source, the RC
// channels and receiver (io/rc), and the telemetry radio's RSSI through a
// hook the ground-station link installs (io/ never includes gcs/).
//
// Context: main thread.
#include "hal/AnalogSource.hpp"
#include "hal/PWMSource.hpp"
#include "io/rssi/HK_RSSI.hpp"

class RSSISourcesHAL final : public HK_RSSI::Sources {
public:
    // The link's telemetry-radio RSSI, 0..1; null until installed (0).
    typedef float (*RadioRssiFn)();
    void set_radio_rssi_hook(RadioRssiFn fn) { _radio_rssi = fn; }

    bool analog_set_pin(uint8_t pin) override;
    float analog_voltage_average() override;
    bool channel_pulse_us(uint8_t channel, uint16_t &pulse_us) override;
    int16_t receiver_rssi() override;
    int16_t receiver_link_quality() override;
    bool pwm_set_pin(int16_t pin) override;
    uint16_t pwm_width_us() override;
    float telemetry_radio_rssi() override;
    uint32_t millis() override;

private:
    HK_HAL::AnalogSource *_analog = nullptr;
    bool _analog_tried = false;
    HK_HAL::PWMSource _pwm;
    RadioRssiFn _radio_rssi = nullptr;
};
