#pragma once
// HK_Frsky_D: the D-series hub protocol at 9600 baud. The autopilot
// streams 4-byte frames (0x5E, data id, value little-endian; a 0x5E or
// 0x5D inside is sent as 0x5D then 0x3E or 0x3D) in two groups: every
// 200 ms satellites and fix, mode, battery remaining, voltage, current and
// altitude above home; every 1000 ms the heading and, with a 3-D fix, the
// position, ground speed and GPS altitude.
//
// Thread: the FrSky thread (send); the port is borrowed.

#include "gcs/frsky/HK_Frsky_Backend.hpp"

class HK_Frsky_D : public HK_Frsky_Backend {
public:
    static constexpr uint32_t FAST_PERIOD_MS = 200;
    static constexpr uint32_t SLOW_PERIOD_MS = 1000;

    using HK_Frsky_Backend::HK_Frsky_Backend;

    void send() override;
    uint32_t initial_baud() const override { return 9600; }

    // The bytes of one frame, escapes included, into out (at least 7
    // bytes); returns their number.
    static uint8_t encode_frame(uint8_t id, uint16_t value, uint8_t *out);

private:
    void send_uint16(uint8_t id, uint16_t value);
    void send_fast_group();
    void send_slow_group();

    uint32_t _last_200ms_frame = 0;
    uint32_t _last_1000ms_frame = 0;
};
