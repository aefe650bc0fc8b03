#pragma once
// HK_SBusOut: repeats the sixteen output pulses as an SBUS stream on the
// first serial port set to SBUS output (protocol 15, which the serial
// manager opens at 100000 baud, 8E2), for servos and flight controllers
// that take SBUS. The line is not inverted here: the user fits the
// inverter SBUS receivers expect.
//
// Context: update() from the output cycle (SRV_Channels::push), main
// thread; between frames it only compares two times.
#include <cstdint>

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "hal/UARTDriver.hpp"

class HK_SBusOut {
public:
    static constexpr uint8_t FRAME_BYTES = 25;
    static constexpr uint8_t NUM_VALUES = 16;
    static constexpr int16_t DEFAULT_RATE_HZ = 50;
    static constexpr uint32_t MIN_INTERVAL_US = 3700;

    // SERVO_SBUS_ parameters (element indices in table order, from 1),
    // nested in the output channels' table at this object's offset.
    struct Params {
        HK_Int16 rate_hz; // RATE: frames a second, default 50
    };
    static constexpr uint8_t NUM_PARAMS = 1;
    static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];

    HK_SBusOut();
    ~HK_SBusOut();
    HK_SBusOut(const HK_SBusOut &) = delete;
    HK_SBusOut &operator=(const HK_SBusOut &) = delete;
    static HK_SBusOut *get_singleton() { return _singleton; }

    Params &params() { return _params; }

    // The port source and the output pulses, installed by the vehicle at
    // start-up (both borrowed): find_port() is asked once, at the first
    // update; pulses(values) fills the sixteen output pulses in µs.
    typedef HK_HAL::UARTDriver *(*PortFinder)();
    typedef void (*PulseSource)(uint16_t values[NUM_VALUES]);
    void set_sources(PortFinder find_port, PulseSource pulses)
    {
        _find_port = find_port;
        _pulses = pulses;
    }

    // The first call takes the port and the interval (a later change of
    // the rate needs a restart); each call after the interval has passed
    // writes one frame. Without a port nothing is sent.
    void update(uint32_t now_us);

    // Time between frames for a rate: 1e6 / rate - 500 µs, at least
    // 3700 µs; a rate of 0 or less is the default 50 Hz.
    static uint32_t frame_interval_us(int16_t rate_hz);
    // One SBUS frame of count (at most 16) pulses, the rest as 0 µs:
    // 0x0F, sixteen 11-bit values packed least-significant bit first,
    // flags 0 and end byte 0. A pulse p encodes as
    // (max(p, 875) - 875) * 1600 / 1000 + 1, at most 2047.
    static void format_frame(const uint16_t *values, uint8_t count, uint8_t frame[FRAME_BYTES]);
    uint32_t interval_us() const { return _interval_us; }

private:
    static HK_SBusOut *_singleton;
    Params _params;
    PortFinder _find_port = nullptr;
    PulseSource _pulses = nullptr;
    HK_HAL::UARTDriver *_port = nullptr;
    uint32_t _interval_us = 0;
    uint32_t _last_frame_us = 0;
    bool _initialised = false;
};

namespace HK {
HK_SBusOut *sbusout();
}
