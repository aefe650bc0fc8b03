// HK_ESCTelemPacket: the 10-byte telemetry packet a BLHeli-style ESC sends
// on its telemetry wire after a DShot frame with the telemetry bit:
//
//   byte 0      temperature, °C
//   bytes 1-2   voltage, 0.01 V        (multi-byte fields big-endian)
//   bytes 3-4   current, 0.01 A
//   bytes 5-6   consumption, mAh
//   bytes 7-8   electrical RPM / 100
//   byte 9      CRC-8 (polynomial 0x07, initial 0) of bytes 0-8
//
// The mechanical RPM is raw x 200 / poles (two eRPM per pole pair),
// saturated at 65535: a fast motor with few poles (a 2-pole boat motor at
// 70 000 rpm sends 700) would otherwise wrap to a small, plausible value.
//
// Pure functions on caller buffers: no state, no allocation, any thread.
// Built on its own into the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

class HK_ESCTelemPacket {
public:
    static constexpr uint8_t LENGTH = 10;

    enum class Result : uint8_t { OK, BAD_LENGTH, BAD_CRC };

    struct Reading {
        uint8_t temperature_degc = 0;
        float voltage_v = 0.0f;
        float current_a = 0.0f;
        float consumption_mah = 0.0f;
        uint16_t raw_erpm_100 = 0; // electrical RPM / 100, as sent
        uint16_t rpm = 0;          // mechanical, saturated at 65535; 0 with 0 poles
    };

    // CRC-8, polynomial 0x07, initial value 0, no reflection, of len bytes.
    static uint8_t crc8(const uint8_t *data, size_t len);

    // Decodes a packet of exactly LENGTH bytes; out is filled only on OK.
    static Result decode(const uint8_t *data, size_t len, uint8_t poles, Reading &out);
};
