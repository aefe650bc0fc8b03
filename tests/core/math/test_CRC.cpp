#include "core/math/HK_CRC.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const uint8_t CHECK[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
const uint32_t CHECK_LEN = sizeof(CHECK);

// The standard check values: each CRC of the ASCII text "123456789".
TEST(CRC, CheckValues)
{
    EXPECT_EQ(crc_xmodem(CHECK, CHECK_LEN), 0x31C3);
    EXPECT_EQ(crc16_ccitt(CHECK, CHECK_LEN, 0), 0x31C3);      // XMODEM start
    EXPECT_EQ(crc16_ccitt(CHECK, CHECK_LEN, 0xFFFF), 0x29B1); // CCITT-FALSE start
    EXPECT_EQ(calc_crc_modbus(CHECK, CHECK_LEN), 0x4B37);
    EXPECT_EQ(~crc_crc32(0xFFFFFFFFu, CHECK, CHECK_LEN), 0xCBF43926u);
    EXPECT_EQ(~crc32_small(0xFFFFFFFFu, CHECK, CHECK_LEN), 0xCBF43926u);
    EXPECT_EQ(crc_crc24(CHECK, CHECK_LEN), 0xCDE703u);
    EXPECT_EQ(crc_crc8(CHECK, CHECK_LEN), 0xF4);
    EXPECT_EQ(crc8_dvb_s2_update(0, CHECK, CHECK_LEN), 0xBC);
    // A bitwise CRC-8 with the SMBus polynomial agrees with the table.
    uint8_t crc = 0;
    for (uint8_t b : CHECK) {
        crc = crc8_dvb(crc, b, 0x07);
    }
    EXPECT_EQ(crc, 0xF4);
    // FNV-1a 64 from the offset basis.
    uint64_t hash = 0xCBF29CE484222325ULL;
    hash_fnv_1a(CHECK_LEN, CHECK, &hash);
    EXPECT_EQ(hash, 0x06D5573923C6CDFCULL);
}

TEST(CRC, RunningValuesMatchOneShot)
{
    // Split anywhere, the running forms give the same result.
    for (uint32_t split = 0; split <= CHECK_LEN; split++) {
        EXPECT_EQ(
            ~crc_crc32(crc_crc32(0xFFFFFFFFu, CHECK, split), CHECK + split, CHECK_LEN - split),
            0xCBF43926u);
        EXPECT_EQ(crc16_ccitt(CHECK + split, CHECK_LEN - split, crc16_ccitt(CHECK, split, 0xFFFF)),
                  0x29B1);
        EXPECT_EQ(crc8_dvb_s2_update(crc8_dvb_s2_update(0, CHECK, split), CHECK + split,
                                     CHECK_LEN - split),
                  0xBC);
        uint64_t whole = 0xCBF29CE484222325ULL, parts = whole;
        hash_fnv_1a(CHECK_LEN, CHECK, &whole);
        hash_fnv_1a(split, CHECK, &parts);
        hash_fnv_1a(CHECK_LEN - split, CHECK + split, &parts);
        EXPECT_EQ(parts, whole);
    }
    uint16_t x = 0;
    for (uint8_t b : CHECK) {
        x = crc_xmodem_update(x, b);
    }
    EXPECT_EQ(x, 0x31C3);
    EXPECT_EQ(crc_crc32(0x12345678u, CHECK, 0), 0x12345678u); // nothing to fold
}

// CRC-4 of a sensor PROM, checked against polynomial long division by
// x^4 + x + 1 of the message without its last four bits.
uint16_t crc4_by_long_division(const uint16_t words[8])
{
    uint16_t reg = 0;
    for (int bit = 0; bit < 124; bit++) {
        const int word = bit / 16;
        const int shift = 15 - bit % 16;
        reg = uint16_t((reg << 1) | ((words[word] >> shift) & 1));
        if ((reg & 0x10) != 0) {
            reg ^= 0x13;
        }
    }
    return reg;
}

TEST(CRC, Crc4OfSensorProm)
{
    const uint16_t proms[][8] = {
        {0x0000, 0xB5A4, 0x9C7B, 0x5E34, 0x5A3C, 0x7F1E, 0x6C2A, 0x0000},
        {0x1234, 0x4567, 0x89AB, 0xCDEF, 0x0F0F, 0xF0F0, 0xAAAA, 0x5550},
        {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFF0},
        {0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &prom : proms) {
        EXPECT_EQ(crc_crc4(prom), crc4_by_long_division(prom));
        EXPECT_LT(crc_crc4(prom), 16);
    }
}

TEST(CRC, Sum8WithCarryAndParity)
{
    const uint8_t two[] = {0xFF, 0x02};
    EXPECT_EQ(crc_sum8_with_carry(two, 2), 0xFD);
    EXPECT_EQ(crc_sum8_with_carry(two, 0), 0xFF);
    const uint8_t carries[] = {0x80, 0x80, 0x01}; // 0x100 folds to 0x01, then 0x02
    EXPECT_EQ(crc_sum8_with_carry(carries, 3), 0xFD);

    struct Case {
        uint8_t byte, parity;
    };
    const Case cases[] = {{0x07, 1}, {0x00, 0}, {0xFF, 0}, {0x80, 1}, {0x81, 0}, {0xFE, 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(parity(c.byte), c.parity) << int(c.byte);
    }
}

} // namespace
