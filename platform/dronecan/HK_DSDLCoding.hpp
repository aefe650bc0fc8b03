// The bit-level coding every generated DroneCAN record uses: a bounded bit
// writer and reader, integer saturation and sign extension, and the IEEE 754
// half-precision conversions.
//
// Bit order: fields follow each other with no padding, the first bit of a
// byte being its most significant one. A scalar of N bits is taken as its
// little-endian bytes; when N is not a multiple of 8 the last, partial byte
// contributes its low N mod 8 bits. So a 12-bit 0xABC followed by a 4-bit
// 0xD gives the bytes 0xBC 0xAD.
//
// Header-only and allocation-free: the records' coders are inline, so a
// type nobody encodes or decodes costs no flash.
#pragma once

#include <stdint.h>
#include <string.h>
#include <type_traits>

namespace HK_DSDL {

// The transfer a record travels in.
enum class Kind : uint8_t { Message, Request, Response };

// Writes bits into a buffer of cap bytes. Bits past cap are dropped and mark
// the writer overflowed; finish() then answers -1.
class BitWriter {
public:
    BitWriter(uint8_t *buf, uint32_t cap) : _buf(buf), _cap_bits(cap * 8U) {}

    // Appends the low `bits` (1..64) bits of value in the wire order.
    void put(uint64_t value, uint8_t bits)
    {
        if (uint64_t(_bit) + bits > _cap_bits) {
            _overflow = true;
            return;
        }
        while (bits > 0) {
            const uint8_t chunk = bits < 8 ? bits : 8;
            put_byte_bits(uint8_t(value & 0xFFU), chunk);
            value >>= 8;
            bits = uint8_t(bits - chunk);
        }
    }

    // The payload length in bytes (the last byte padded with zero bits), or
    // -1 when something did not fit.
    int32_t finish() const { return _overflow ? -1 : int32_t((_bit + 7U) / 8U); }

private:
    // Appends the low n (1..8) bits of byte, highest of them first.
    void put_byte_bits(uint8_t byte, uint8_t n)
    {
        const uint32_t index = _bit / 8U;
        const uint8_t used = uint8_t(_bit % 8U);
        const uint16_t aligned =
            uint16_t(uint16_t(byte & uint8_t((1U << n) - 1U)) << (16U - n - used));
        if (used == 0) {
            _buf[index] = 0;
        }
        _buf[index] = uint8_t(_buf[index] | (aligned >> 8));
        if (used + n > 8U) {
            _buf[index + 1U] = uint8_t(aligned & 0xFFU);
        }
        _bit += n;
    }

    uint8_t *_buf;
    uint32_t _cap_bits;
    uint32_t _bit = 0;
    bool _overflow = false;
};

// Reads bits from a payload of len bytes. A read past the end answers 0 and
// marks the reader failed for good (ok() false).
class BitReader {
public:
    BitReader(const uint8_t *buf, uint32_t len) : _buf(buf), _len_bits(len * 8U) {}

    // The next `bits` (1..64) bits as an unsigned value.
    uint64_t get(uint8_t bits)
    {
        if (!_ok || uint64_t(_bit) + bits > _len_bits) {
            _ok = false;
            return 0;
        }
        uint64_t value = 0;
        uint8_t shift = 0;
        while (bits > 0) {
            const uint8_t chunk = bits < 8 ? bits : 8;
            value |= uint64_t(get_byte_bits(chunk)) << shift;
            shift = uint8_t(shift + 8U);
            bits = uint8_t(bits - chunk);
        }
        return value;
    }

    bool ok() const { return _ok; }
    uint32_t remaining() const { return _ok ? _len_bits - _bit : 0; }

private:
    uint8_t get_byte_bits(uint8_t n)
    {
        const uint32_t index = _bit / 8U;
        const uint8_t used = uint8_t(_bit % 8U);
        uint16_t window = uint16_t(uint16_t(_buf[index]) << 8);
        if (used + n > 8U) {
            window = uint16_t(window | _buf[index + 1U]);
        }
        _bit += n;
        return uint8_t((window >> (16U - n - used)) & ((1U << n) - 1U));
    }

    const uint8_t *_buf;
    uint32_t _len_bits;
    uint32_t _bit = 0;
    bool _ok = true;
};

// The value of an N-bit two's complement field held in the low bits of raw.
inline int64_t sign_extend(uint64_t raw, uint8_t bits)
{
    if (bits >= 64) {
        return int64_t(raw);
    }
    const uint64_t sign = uint64_t(1) << (bits - 1U);
    return int64_t((raw ^ sign) - sign);
}

// A value clamped into an unsigned field of `bits` (1..63) bits.
template <typename T> inline uint64_t saturate_unsigned(T value, uint8_t bits)
{
    const uint64_t top = (uint64_t(1) << bits) - 1U;
    if constexpr (std::is_signed<T>::value) {
        if (value < T(0)) {
            return 0;
        }
    }
    return uint64_t(value) > top ? top : uint64_t(value);
}

// A value clamped into a signed field of `bits` (2..63) bits.
template <typename T> inline int64_t saturate_signed(T value, uint8_t bits)
{
    const int64_t top = (int64_t(1) << (bits - 1U)) - 1;
    const int64_t bottom = -top - 1;
    const int64_t v = int64_t(value);
    return v > top ? top : (v < bottom ? bottom : v);
}

inline uint32_t bits_of_float(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

inline float float_of_bits(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

inline uint64_t bits_of_double(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

inline double double_of_bits(uint64_t bits)
{
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// IEEE 754 half precision of value, rounded to nearest (ties to even).
// Saturated: a finite value beyond the largest half (65504) becomes that
// value with its sign; truncated: it becomes infinity. Infinities stay
// infinities, NaN stays a (quiet) NaN.
inline uint16_t float16_from_float(float value, bool saturated)
{
    const uint32_t f = bits_of_float(value);
    const uint16_t sign = uint16_t((f >> 16) & 0x8000U);
    const uint32_t exponent = (f >> 23) & 0xFFU;
    uint32_t mantissa = f & 0x7FFFFFU;
    if (exponent == 0xFFU) {
        return uint16_t(sign | 0x7C00U | (mantissa != 0 ? 0x200U : 0U));
    }
    const int32_t e = int32_t(exponent) - 127 + 15;
    uint32_t half;
    if (e >= 31) {
        half = 0x7C00U;
    } else if (e <= 0) {
        // Subnormal half (or zero): shift the mantissa with its hidden bit.
        if (e < -10) {
            return sign;
        }
        mantissa |= 0x800000U;
        const uint32_t shift = uint32_t(14 - e);
        half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1U << shift) - 1U);
        const uint32_t halfway = 1U << (shift - 1U);
        if (rest > halfway || (rest == halfway && (half & 1U) != 0)) {
            half++;
        }
    } else {
        half = (uint32_t(e) << 10) | (mantissa >> 13);
        const uint32_t rest = mantissa & 0x1FFFU;
        if (rest > 0x1000U || (rest == 0x1000U && (half & 1U) != 0)) {
            half++; // may carry into the exponent, up to infinity
        }
    }
    if (half >= 0x7C00U) {
        half = saturated ? 0x7BFFU : 0x7C00U;
    }
    return uint16_t(sign | half);
}

inline float float16_to_float(uint16_t half)
{
    const uint32_t sign = uint32_t(half & 0x8000U) << 16;
    const uint32_t exponent = (half >> 10) & 0x1FU;
    uint32_t mantissa = half & 0x3FFU;
    uint32_t f;
    if (exponent == 0x1FU) {
        f = sign | 0x7F800000U | (mantissa << 13);
    } else if (exponent != 0) {
        f = sign | ((exponent - 15U + 127U) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        f = sign;
    } else {
        // Subnormal: normalise.
        uint32_t e = 127U - 15U + 1U;
        while ((mantissa & 0x400U) == 0) {
            mantissa <<= 1;
            e--;
        }
        f = sign | (e << 23) | ((mantissa & 0x3FFU) << 13);
    }
    return float_of_bits(f);
}

} // namespace HK_DSDL
