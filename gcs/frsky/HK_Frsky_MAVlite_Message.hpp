#pragma once
// HK_Frsky_MAVlite_Message: one MAVlite message, the compact form of a few
// MAVLink messages a transmitter script exchanges over SPort: a message id,
// a payload length and up to 31 payload bytes. Accessors check every
// offset against the payload, so a message built from received bytes can
// never be read or written past its end.
//
// Plain value; any thread.

#include <cstdint>

class HK_Frsky_MAVlite_Message {
public:
    static constexpr uint8_t MAX_PAYLOAD = 31;
    static constexpr uint8_t MAX_STRING = 16;

    uint8_t msgid = 0;
    uint8_t len = 0;
    uint8_t payload[MAX_PAYLOAD] = {};

    void clear()
    {
        msgid = 0;
        len = 0;
    }
    // n bytes at offset into dst; false when they do not fit the payload.
    bool get_bytes(uint8_t *dst, uint8_t offset, uint8_t n) const;
    // n bytes from src at offset, adding n to the length; false when they
    // do not fit.
    bool set_bytes(const uint8_t *src, uint8_t offset, uint8_t n);
    // The string at offset (at most 16 characters, up to the payload's
    // length) into dst (17 bytes), terminated. Empty when offset is at or
    // past the length.
    void get_string(char *dst, uint8_t offset) const;
    // At most 16 characters of text at offset; false when they do not fit.
    bool set_string(const char *text, uint8_t offset);
    bool get_float(float &v, uint8_t offset) const;
    bool set_float(float v, uint8_t offset);
    bool get_uint16(uint16_t &v, uint8_t offset) const;
    bool set_uint16(uint16_t v, uint8_t offset);
    bool get_uint8(uint8_t &v, uint8_t offset) const { return get_bytes(&v, offset, 1); }
    bool set_uint8(uint8_t v, uint8_t offset) { return set_bytes(&v, offset, 1); }
    // Bits first..last of b, shifted down.
    static uint8_t bit8_unpack(uint8_t b, uint8_t last, uint8_t first);
};
