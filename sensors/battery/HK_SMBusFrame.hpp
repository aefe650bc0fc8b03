#pragma once
// HK_SMBusFrame: the byte-level rules of smart-battery reads, apart from
// any bus so that they can be tested and fuzzed on their own. A word read
// returns two data bytes (little-endian) and, with packet error checking,
// a third byte; a block read returns a length byte, that many data bytes
// and, with checking, a last byte. The packet error code is a CRC-8
// (polynomial 0x07, start 0) over the write address, the command, the
// read address and every byte received before it.
//
// Pure functions: no state, no allocation, callable from any thread.

#include <cstdint>

namespace HK_SMBusFrame {

// Largest block a battery returns (length byte excluded); a read buffer
// of BLOCK_MAX + 2 bytes holds length, data and check byte.
static constexpr uint8_t BLOCK_MAX = 32;

// CRC-8 (0x07) of the read's header (address << 1, command,
// (address << 1) | 1) followed by len bytes of data.
uint8_t pec(uint8_t address, uint8_t command, const uint8_t *data, uint32_t len);

// Bytes to read for a word: 2, or 3 with checking.
inline uint32_t word_read_len(bool use_pec)
{
    return use_pec ? 3 : 2;
}

// Decodes a word read of len bytes into value. False (value untouched) when
// len is short, or when use_pec and the check byte does not match.
bool decode_word(uint8_t address, uint8_t command, bool use_pec, const uint8_t *bytes, uint32_t len,
                 uint16_t &value);

// The first step of a block read: the length byte. False when it is 0 or
// above max_len (the caller's buffer).
bool block_length_ok(uint8_t length, uint8_t max_len);

// Bytes to read for a block of length data bytes: length + 1, plus one
// with checking.
inline uint32_t block_read_len(uint8_t length, bool use_pec)
{
    return uint32_t(length) + (use_pec ? 2 : 1);
}

// Decodes a whole block read (length byte first) of len bytes. On success
// copies the data (at most max_len bytes) to out, sets out_len and returns
// true. False, out untouched, when len is short, the length byte is 0 or
// above max_len, or (use_pec) the check byte does not match.
bool decode_block(uint8_t address, uint8_t command, bool use_pec, const uint8_t *bytes,
                  uint32_t len, uint8_t *out, uint8_t max_len, uint8_t &out_len);

} // namespace HK_SMBusFrame
