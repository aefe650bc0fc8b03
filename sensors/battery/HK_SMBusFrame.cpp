/*
 * Checks and unpacks raw bytes from a battery read: both decoders test the length first, then the
 * check byte through pec(), and write their outputs last, so a refused frame leaves them
 * untouched.
 */
#include "sensors/battery/HK_SMBusFrame.hpp"

namespace HK_SMBusFrame {

namespace {

uint8_t crc8_step(uint8_t crc, uint8_t byte)
{
    crc ^= byte;
    for (uint8_t bit = 0; bit < 8; bit++) {
        // Most significant bit first; from 0, the byte 0x01 gives 0x07.
        crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
    }
    return crc;
}

} // namespace

uint8_t pec(uint8_t address, uint8_t command, const uint8_t *data, uint32_t len)
{
    uint8_t crc = 0;
    // The header bytes are not in data but count in the code; address 0x0B gives 0x16 and 0x17.
    crc = crc8_step(crc, uint8_t(address << 1));
    crc = crc8_step(crc, command);
    crc = crc8_step(crc, uint8_t((address << 1) | 1));
    for (uint32_t i = 0; i < len; i++) {
        crc = crc8_step(crc, data[i]);
    }
    return crc;
}

bool decode_word(uint8_t address, uint8_t command, bool use_pec, const uint8_t *bytes, uint32_t len,
                 uint16_t &value)
{
    if (bytes == nullptr || len < word_read_len(use_pec)) {
        return false;
    }
    if (use_pec && pec(address, command, bytes, 2) != bytes[2]) {
        return false;
    }
    value = uint16_t(bytes[0] | (uint16_t(bytes[1]) << 8));
    return true;
}

bool block_length_ok(uint8_t length, uint8_t max_len)
{
    return length != 0 && length <= max_len;
}

bool decode_block(uint8_t address, uint8_t command, bool use_pec, const uint8_t *bytes,
                  uint32_t len, uint8_t *out, uint8_t max_len, uint8_t &out_len)
{
    if (bytes == nullptr || len < 1) {
        return false;
    }
    const uint8_t length = bytes[0];
    if (!block_length_ok(length, max_len) || len < block_read_len(length, use_pec)) {
        return false;
    }
    // The length byte counts in the code too: for 5 data bytes it covers bytes 0 to 5 and the
    // check byte is bytes[6].
    if (use_pec && pec(address, command, bytes, uint32_t(length) + 1) != bytes[length + 1]) {
        return false;
    }
    for (uint8_t i = 0; i < length; i++) {
        out[i] = bytes[1 + i];
    }
    out_len = length;
    return true;
}

} // namespace HK_SMBusFrame
