#pragma once
// The checksums and hashes the drivers and protocols share.
//
// Each follows its published standard; where a "crc" argument is taken it
// is the running value (the start value on the first call), so a message
// can be checked in pieces. No function inverts its result unless noted:
// callers apply the standard's initial and final inversions themselves.
// CRC-8/SMBUS, CRC-16/CCITT and CRC-32 are table-driven (256-entry constant
// tables); the others are bitwise.
//
// Reentrant, no allocation; safe in any context.

#include <cstdint>

// CRC-4 of the 8-word factory PROM of the MS5611-family pressure sensors:
// register 0, each word's high then low byte, poly 0x3000 in a 16-bit
// register; the result is the register's top nibble. The caller clears the
// checksum nibble in the words first.
uint16_t crc_crc4(const uint16_t words[8]);

// CRC-8/SMBUS (poly 0x07, start 0, no final inversion).
uint8_t crc_crc8(const uint8_t *data, uint32_t len);

// One byte of a bitwise MSB-first CRC-8 with polynomial poly.
uint8_t crc8_dvb(uint8_t crc, uint8_t byte, uint8_t poly);
// CRC-8/DVB-S2 (poly 0xD5), one byte or a buffer, from the caller's value.
uint8_t crc8_dvb_s2(uint8_t crc, uint8_t byte);
uint8_t crc8_dvb_s2_update(uint8_t crc, const uint8_t *data, uint32_t len);

// CRC-16/XMODEM (poly 0x1021, MSB first): one byte from the caller's value,
// or a buffer from 0.
uint16_t crc_xmodem_update(uint16_t crc, uint8_t byte);
uint16_t crc_xmodem(const uint8_t *data, uint32_t len);

// CRC-16/CCITT (poly 0x1021, MSB first), table-driven, from the caller's
// value.
uint16_t crc16_ccitt(const uint8_t *data, uint32_t len, uint16_t crc);

// CRC-16/MODBUS (poly 0xA001 reflected, start 0xFFFF, no final inversion).
uint16_t calc_crc_modbus(const uint8_t *data, uint32_t len);

// CRC-32 (IEEE 802.3, poly 0xEDB88320 reflected) from the caller's value,
// without inversions: the standard check is ~crc_crc32(~0, data, len).
uint32_t crc_crc32(uint32_t crc, const uint8_t *data, uint32_t len);
// The same CRC-32 bitwise, for code that cannot spare the table's 1 KiB.
uint32_t crc32_small(uint32_t crc, const uint8_t *data, uint32_t len);

// CRC-24Q of RTCM 3 (poly 0x1864CFB, MSB first, start 0); 24-bit result.
uint32_t crc_crc24(const uint8_t *data, uint32_t len);

// 8-bit one's-complement sum with the carry folded back, inverted (the
// FPort framing check).
uint8_t crc_sum8_with_carry(const uint8_t *data, uint32_t len);

// FNV-1a, 64-bit: folds len bytes into *hash (start with the offset basis).
void hash_fnv_1a(uint32_t len, const uint8_t *data, uint64_t *hash);

// XOR of the eight bits of byte: 1 for an odd number of set bits.
uint8_t parity(uint8_t byte);
