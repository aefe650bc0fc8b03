// ChibiOS::AnalogSource: one analog input as a battery monitor or sensor
// driver sees it (HK_HAL::AnalogSource). The ADC driver (AnalogIn) adds a
// 10 ms average to it every 10 ms on the timer thread; readers take the
// mean of what arrived since their last read.
//
// Values are ADC counts; the voltage calls scale them by 3.3 / 4096 V per
// count for the ADC pins 10, 11, 12 and 15 and by 3.3 / 4095 for any other
// pin. Pin 103 stands for the RSSI voltage, which this board does not
// measure (it reads 0).
//
// Thread context; each source has its own lock, shared by the timer thread
// and the readers.
#pragma once

#include "board_port/Semaphore.hpp"
#include "hal/AnalogSource.hpp"

#include <cstdint>

namespace ChibiOS {

class AnalogSource : public HK_HAL::AnalogSource {
public:
    static constexpr uint8_t PIN_NONE = 255;
    static constexpr uint8_t PIN_RSSI = 103;

    explicit AnalogSource(int16_t pin) : _pin(pin) {}

    float read_average() override;
    float read_latest() override { return _latest_value; }
    // 255 → false; the same pin → true; 10, 11, 12, 15, 103 → switch and
    // clear everything, true; any other → false (the pin stays).
    bool set_pin(uint8_t pin) override;
    float voltage_average() override { return pin_scale() * read_average(); }
    float voltage_latest() override { return pin_scale() * read_latest(); }
    float voltage_average_ratiometric() override;

    // From the ADC driver: one new value; vcc is the board voltage (volts),
    // below 3 V the ratiometric value is the value itself.
    void _add_value(float v, float vcc);

    int16_t pin() const { return _pin; }

private:
    float pin_scale() const;

    int16_t _pin;
    float _value = 0.0f;
    float _value_ratiometric = 0.0f;
    float _latest_value = 0.0f;
    uint8_t _sum_count = 0;
    float _sum_value = 0.0f;
    float _sum_ratiometric = 0.0f;
    Semaphore _semaphore;
};

} // namespace ChibiOS
