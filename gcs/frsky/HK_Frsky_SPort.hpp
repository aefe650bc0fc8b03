#pragma once
// HK_Frsky_SPort: a sensor on a FrSky SPort bus (57600 baud, half duplex).
// The receiver polls sensor ids one after another (0x7E, id); in the gap
// after a polled id this answers with one packet (frame 0x10, application
// id, 32-bit value) for the ids it serves: 0x00 altitude and vertical
// speed, 0x22 battery, 0x83 GPS, 0xC6 satellites and mode, 0xE4 RPM. The
// passthrough builds on it.
//
// Also the SPort helpers: the sensor id of a physical id, the packing of a
// number into a small field with a decimal exponent, and the framing.
//
// Thread: the FrSky thread (send); the port is borrowed.

#include "gcs/frsky/HK_Frsky_Backend.hpp"

class HK_Frsky_SPort : public HK_Frsky_Backend {
public:
    static constexpr uint8_t FRAME_DATA = 0x10;
    static constexpr uint8_t START_STOP = 0x7E;
    static constexpr uint8_t BYTESTUFF = 0x7D;
    // Bytes of a stuffed frame at most: 8, each of which may double.
    static constexpr uint8_t MAX_FRAME_BYTES = 16;

    using HK_Frsky_Backend::HK_Frsky_Backend;

    void send() override;

    // The sensor id byte of physical id 0..27: bits 0-4 the id, bit 5 =
    // b0^b1^b2, bit 6 = b2^b3^b4, bit 7 = b0^b2^b4.
    static uint8_t calc_sensor_id(uint8_t physical_id);
    // n packed into a field of digits (2 or 3) significant digits with a
    // power-of-ten exponent of up to power (0..2) in the lowest bits; the
    // largest value when n does not fit; the sign bit above the value
    // bits. 0 for other digit and power combinations.
    static uint16_t prep_number(int32_t number, uint8_t digits, uint8_t power);
    // The 8 bytes (frame, appid, data, checksum) stuffed into out (room
    // for MAX_FRAME_BYTES); returns their number.
    static uint8_t encode_frame(uint8_t frame, uint16_t appid, uint32_t data, uint8_t *out);
    // 0xFF minus the 8-bit sum with end-around carry of n bytes.
    static uint8_t checksum(const uint8_t *bytes, uint8_t n);
    // The SPort coordinate word for GPS value_e7 (1e-7 degree): minutes x
    // 10000 in bits 0-29, bit 30 south or west, bit 31 longitude.
    static uint32_t calc_gps_latlng(int32_t value_e7, bool longitude);

protected:
    // Writes one frame to the port in one write.
    virtual void send_sport_frame(uint8_t frame, uint16_t appid, uint32_t data);

private:
    void answer(uint8_t sensor_id);

    uint8_t _fas_call = 0;
    uint8_t _gps_call = 0;
    uint8_t _vario_call = 0;
    uint8_t _various_call = 0;
    uint8_t _rpm_call = 0;
    bool _lat_next = true;
    bool _alt_needs_calc = true;
    bool _gps_needs_calc = true;
    bool _after_start = false;
};
