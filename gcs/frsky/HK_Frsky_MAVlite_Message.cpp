/*
 * Reads and writes typed fields in the payload by byte offset. All the numeric accessors go
 * through get_bytes() and set_bytes(), which hold the bounds checks; get_string() does its own
 * because it shortens instead of failing. Reads are checked against the payload's capacity and not
 * its length, so callers who care about short messages must compare len themselves.
 */
#include "gcs/frsky/HK_Frsky_MAVlite_Message.hpp"

#include <cstring>

bool HK_Frsky_MAVlite_Message::get_bytes(uint8_t *dst, uint8_t offset, uint8_t n) const
{
    if (unsigned(offset) + n > MAX_PAYLOAD) {
        return false;
    }
    memcpy(dst, &payload[offset], n);
    return true;
}

bool HK_Frsky_MAVlite_Message::set_bytes(const uint8_t *src, uint8_t offset, uint8_t n)
{
    if (unsigned(offset) + n > MAX_PAYLOAD) {
        return false;
    }
    memcpy(&payload[offset], src, n);
    // The length grows by n wherever the bytes land, so a message is built from empty, field after
    // field without gaps. Writing the same field twice would count it twice.
    const unsigned grown = unsigned(len) + n;
    len = uint8_t(grown > MAX_PAYLOAD ? MAX_PAYLOAD : grown);
    return true;
}

void HK_Frsky_MAVlite_Message::get_string(char *dst, uint8_t offset) const
{
    // An offset at or past the length gives an empty string: the count
    // must not wrap round to a long copy.
    uint8_t n = offset < len ? uint8_t(len - offset) : 0;
    if (n > MAX_STRING) {
        n = MAX_STRING;
    }
    // len is a public field and may exceed the capacity, so the copy is bounded by the array as
    // well.
    if (unsigned(offset) + n > MAX_PAYLOAD) {
        n = 0;
    }
    // For an offset outside the payload n is already 0; index 0 merely keeps the address inside
    // the array.
    memcpy(dst, &payload[offset < MAX_PAYLOAD ? offset : 0], n);
    dst[n] = '\0';
}

bool HK_Frsky_MAVlite_Message::set_string(const char *text, uint8_t offset)
{
    size_t n = strlen(text);
    if (n > MAX_STRING) {
        n = MAX_STRING;
    }
    return set_bytes(reinterpret_cast<const uint8_t *>(text), offset, uint8_t(n));
}

bool HK_Frsky_MAVlite_Message::get_float(float &v, uint8_t offset) const
{
    uint8_t b[4];
    if (!get_bytes(b, offset, 4)) {
        return false;
    }
    // Copied bytewise because payload offsets such as 3 are not aligned for a float; the byte
    // order is the processor's own.
    memcpy(&v, b, 4);
    return true;
}

bool HK_Frsky_MAVlite_Message::set_float(float v, uint8_t offset)
{
    uint8_t b[4];
    memcpy(b, &v, 4);
    return set_bytes(b, offset, 4);
}

bool HK_Frsky_MAVlite_Message::get_uint16(uint16_t &v, uint8_t offset) const
{
    uint8_t b[2];
    if (!get_bytes(b, offset, 2)) {
        return false;
    }
    v = uint16_t(b[0] | b[1] << 8);
    return true;
}

bool HK_Frsky_MAVlite_Message::set_uint16(uint16_t v, uint8_t offset)
{
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return set_bytes(b, offset, 2);
}

uint8_t HK_Frsky_MAVlite_Message::bit8_unpack(uint8_t b, uint8_t last, uint8_t first)
{
    const uint8_t width = uint8_t(last - first + 1);
    // Bits 0 to 3 of 0xB7 give width 4, mask 0x0F and result 7. A full-width field takes the mask
    // 0xFF directly.
    const uint8_t mask = width >= 8 ? 0xFF : uint8_t((1u << width) - 1u);
    return uint8_t((b >> first) & mask);
}
