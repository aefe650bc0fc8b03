/*
 * Computes checksums and hashes over byte buffers. The table builders run at compile time and push
 * each index byte through eight bit steps, so the table-driven functions need one lookup per byte,
 * while the bitwise ones repeat those steps at run time. MSB-first CRCs shift left and test the
 * top bit; reflected ones shift right and test the bottom bit. Nothing is kept between calls: a
 * running value travels through the arguments, and a zero length hands it back unchanged.
 */
#include "hal/HK_CRC.hpp"

namespace {

// A struct wrapper, because a constexpr function cannot return a bare array.
template <typename T> struct Table256 {
    T entry[256];
};

// Each entry is the CRC of its index byte: MSB-first for the 8- and 16-bit
// polynomials, reflected for CRC-32.
constexpr Table256<uint8_t> make_crc8_table(uint8_t poly)
{
    Table256<uint8_t> t{};
    for (int i = 0; i < 256; i++) {
        uint8_t crc = uint8_t(i);
        for (int bit = 0; bit < 8; bit++) {
            // Index 1 reaches 0x80 after seven shifts, and the eighth shifts that bit out and
            // leaves the polynomial, so entry[1] is 0x07 for poly 0x07.
            crc = (crc & 0x80) != 0 ? uint8_t((crc << 1) ^ poly) : uint8_t(crc << 1);
        }
        t.entry[i] = crc;
    }
    return t;
}

constexpr Table256<uint16_t> make_crc16_table(uint16_t poly)
{
    Table256<uint16_t> t{};
    for (int i = 0; i < 256; i++) {
        // The index byte starts in the top half, where the MSB-first register consumes it;
        // entry[1] becomes 0x1021 for that polynomial.
        uint16_t crc = uint16_t(i << 8);
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000) != 0 ? uint16_t((crc << 1) ^ poly) : uint16_t(crc << 1);
        }
        t.entry[i] = crc;
    }
    return t;
}

constexpr Table256<uint32_t> make_crc32_table(uint32_t reflected_poly)
{
    Table256<uint32_t> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; bit++) {
            // Reflected order mirrors the index too: 0x80, not 1, is the byte that ends as the
            // bare polynomial.
            crc = (crc & 1) != 0 ? (crc >> 1) ^ reflected_poly : crc >> 1;
        }
        t.entry[i] = crc;
    }
    return t;
}

constexpr Table256<uint8_t> CRC8_SMBUS_TABLE = make_crc8_table(0x07);
constexpr Table256<uint16_t> CRC16_CCITT_TABLE = make_crc16_table(0x1021);
constexpr Table256<uint32_t> CRC32_TABLE = make_crc32_table(0xEDB88320u);

constexpr uint32_t CRC32_POLY_REFLECTED = 0xEDB88320u;
constexpr uint32_t CRC24Q_POLY = 0x1864CFBu;
constexpr uint64_t FNV_1A_PRIME = 0x100000001B3ULL;

} // namespace

uint16_t crc_crc4(const uint16_t words[8])
{
    uint16_t r = 0;
    for (uint8_t k = 0; k < 16; k++) {
        const uint16_t word = words[k / 2];
        // Even k takes the high byte and odd k the low one, so the words are read big-endian
        // whatever the CPU's byte order. The byte enters at the low end of the register.
        r ^= (k & 1) == 0 ? uint16_t(word >> 8) : uint16_t(word & 0xFF);
        for (uint8_t bit = 0; bit < 8; bit++) {
            r = (r & 0x8000) != 0 ? uint16_t((r << 1) ^ 0x3000) : uint16_t(r << 1);
        }
    }
    return uint16_t(r >> 12);
}

uint8_t crc_crc8(const uint8_t *data, uint32_t len)
{
    uint8_t crc = 0;
    for (uint32_t i = 0; i < len; i++) {
        // Both operands are 8 bits wide, so the index cannot pass 255.
        crc = CRC8_SMBUS_TABLE.entry[crc ^ data[i]];
    }
    return crc;
}

uint8_t crc8_dvb(uint8_t crc, uint8_t byte, uint8_t poly)
{
    crc ^= byte;
    for (uint8_t bit = 0; bit < 8; bit++) {
        crc = (crc & 0x80) != 0 ? uint8_t((crc << 1) ^ poly) : uint8_t(crc << 1);
    }
    return crc;
}

uint8_t crc8_dvb_s2(uint8_t crc, uint8_t byte)
{
    return crc8_dvb(crc, byte, 0xD5);
}

uint8_t crc8_dvb_s2_update(uint8_t crc, const uint8_t *data, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++) {
        crc = crc8_dvb_s2(crc, data[i]);
    }
    return crc;
}

uint16_t crc_xmodem_update(uint16_t crc, uint8_t byte)
{
    // The byte is aligned with the register's top bits, as these leave first.
    crc ^= uint16_t(byte << 8);
    for (uint8_t bit = 0; bit < 8; bit++) {
        crc = (crc & 0x8000) != 0 ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

uint16_t crc_xmodem(const uint8_t *data, uint32_t len)
{
    uint16_t crc = 0;
    for (uint32_t i = 0; i < len; i++) {
        crc = crc_xmodem_update(crc, data[i]);
    }
    return crc;
}

uint16_t crc16_ccitt(const uint8_t *data, uint32_t len, uint16_t crc)
{
    for (uint32_t i = 0; i < len; i++) {
        // The top byte of the register and the data byte pick the entry, which stands for eight
        // bit steps at once. Started from 0, this gives the same result as crc_xmodem().
        crc = uint16_t((crc << 8) ^ CRC16_CCITT_TABLE.entry[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

uint16_t calc_crc_modbus(const uint8_t *data, uint32_t len)
{
    uint16_t crc = 0xFFFF;
    for (uint32_t i = 0; i < len; i++) {
        // Reflected CRC: the byte enters at the low end and leaves to the right.
        crc ^= data[i];
        for (uint8_t bit = 0; bit < 8; bit++) {
            crc = (crc & 1) != 0 ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

uint32_t crc_crc32(uint32_t crc, const uint8_t *data, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++) {
        // The mask is needed here because crc is 32 bits wide; without it the index would run past
        // the table.
        crc = CRC32_TABLE.entry[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

uint32_t crc32_small(uint32_t crc, const uint8_t *data, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (uint8_t bit = 0; bit < 8; bit++) {
            crc = (crc & 1) != 0 ? (crc >> 1) ^ CRC32_POLY_REFLECTED : crc >> 1;
        }
    }
    return crc;
}

uint32_t crc_crc24(const uint8_t *data, uint32_t len)
{
    uint32_t crc = 0;
    for (uint32_t i = 0; i < len; i++) {
        // Works out at run time what a table entry would hold: the top CRC byte XOR the data byte,
        // placed in bits 16 to 23.
        uint32_t r = ((data[i] ^ (crc >> 16)) & 0xFF) << 16;
        for (uint8_t bit = 0; bit < 8; bit++) {
            r <<= 1;
            if ((r & 0x1000000) != 0) {
                // The polynomial has bit 24 set, so the XOR also clears the carry and r stays
                // within 24 bits. From crc 0, byte 0x01 gives 0x864CFB.
                r ^= CRC24Q_POLY;
            }
        }
        crc = ((crc << 8) & 0xFFFFFF) ^ r;
    }
    return crc;
}

uint8_t crc_sum8_with_carry(const uint8_t *data, uint32_t len)
{
    uint16_t sum = 0;
    for (uint32_t i = 0; i < len; i++) {
        const uint16_t t = uint16_t(sum + data[i]);
        // Adds the carry back in at the bottom: 0xFF + 0x02 = 0x101 becomes 0x02, which would be
        // returned as 0xFD. Empty input returns 0xFF.
        sum = uint16_t((t + (t >> 8)) & 0xFF);
    }
    return uint8_t(sum ^ 0xFF);
}

void hash_fnv_1a(uint32_t len, const uint8_t *data, uint64_t *hash)
{
    uint64_t h = *hash;
    for (uint32_t i = 0; i < len; i++) {
        // XOR before multiply is what makes this FNV-1a rather than FNV-1; the product wraps
        // modulo 2^64.
        h ^= data[i];
        h *= FNV_1A_PRIME;
    }
    *hash = h;
}

uint8_t parity(uint8_t byte)
{
    // Each fold XORs the upper half of the remaining bits into the lower, until bit 0 holds the
    // parity of all eight. For 0x07 the values are 7, 6, 5, and bit 0 gives 1.
    byte ^= uint8_t(byte >> 4);
    byte ^= uint8_t(byte >> 2);
    byte ^= uint8_t(byte >> 1);
    return byte & 1;
}
