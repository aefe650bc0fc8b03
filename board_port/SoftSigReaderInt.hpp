// ChibiOS::SoftSigReaderInt: hardware capture of RC receiver pulses on the
// RC input pin (PB5, TIM3 channel 2 with its pair channel 1, 1 MHz). Each
// capture interrupt queues {channel 1 count, channel 2 count} (the rising
// and the falling edge); an overcapture also queues {0, 0} so the decoder
// sees the gap. read() turns consecutive records into pairs of level
// durations.
//
// The interrupt is the only producer and the rcin thread the only consumer
// of the 128-record queue.
#pragma once

#include "hal/ObjectBuffer.hpp"
#include "platform/stm32/InputCapture.hpp"

#include <cstdint>

namespace ChibiOS {

class SoftSigReaderInt {
public:
    static constexpr uint32_t TIMER_HZ = 1000000;
    static constexpr uint8_t INPUT_FILTER = 2;
    static constexpr uint16_t QUEUE_RECORDS = 128;

    struct pulse_t {
        uint16_t w0; // first count (channel 1)
        uint16_t w1; // second count (channel 2)
    };

    SoftSigReaderInt() : _sigbuf(QUEUE_RECORDS) {}

    // Starts capturing on line with timer driver icup (borrowed).
    bool attach_capture_timer(stm32::ICUDriver *icup, stm32::ioline_t line);
    void disable();
    // Only with at least two records queued: takes the oldest; widths_s0 =
    // its first count - the previous second count, widths_s1 = second -
    // first (µs, modulo 65536). False when fewer than two are queued.
    bool read(uint32_t &widths_s0, uint32_t &widths_s1);

    uint32_t queued() const { return _sigbuf.available(); }

private:
    static void capture_interrupt(stm32::ICUDriver *icup);

    stm32::ICUDriver *_icup = nullptr;
    stm32::ICUConfig _config{};
    uint16_t _last_value = 0;
    ObjectBuffer<pulse_t> _sigbuf;
};

} // namespace ChibiOS
