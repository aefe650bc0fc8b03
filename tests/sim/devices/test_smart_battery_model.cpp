// The simulated smart battery as a bus sees it: words and blocks laid
// out little-endian with a length byte, the check byte against a
// table-driven CRC-8 of the test's own, the variants' registers and the
// faults.
#include "sim/devices/battery/SmartBatteryModel.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives a battery model through raw command writes and reads, then rebuilds values from the bytes
// low byte first. The model takes its figures from a BatteryPack that the tests load or discharge,
// and public flags on the model switch its faults on and off. This CRC runs high bit first with
// polynomial 0x07, starts from zero and has no final XOR.
uint8_t crc8_table(const std::vector<uint8_t> &bytes)
{
    uint8_t table[256];
    for (int i = 0; i < 256; i++) {
        uint8_t c = uint8_t(i);
        for (int b = 0; b < 8; b++) {
            c = uint8_t((c & 0x80) ? (c << 1) ^ 0x07 : (c << 1));
        }
        table[i] = c;
    }
    uint8_t crc = 0;
    for (uint8_t b : bytes) {
        crc = table[crc ^ b];
    }
    return crc;
}

// One whole transaction: the command byte is written, the answer read with no stop between them,
// and the stop sent last. A refused write fails the test here, so the silent fault is tried with a
// direct write instead.
std::vector<uint8_t> read(sim::SmartBatteryModel &m, uint8_t cmd, uint32_t n)
{
    std::vector<uint8_t> out(n);
    EXPECT_TRUE(m.i2c_write(&cmd, 1));
    m.i2c_read(out.data(), n);
    m.i2c_stop();
    return out;
}

TEST(SmartBatteryModel, WordsWithAndWithoutCheck)
{
    sim::BatteryPack pack; // 4 cells, full: 16.8 V
    struct Case {
        sim::SmartBatteryModel::Variant variant;
        uint8_t version;
        bool pec;
    } cases[] = {{sim::SmartBatteryModel::Variant::GENERIC, 3, true},
                 {sim::SmartBatteryModel::Variant::GENERIC, 2, false},
                 {sim::SmartBatteryModel::Variant::MAXELL, 3, false},
                 {sim::SmartBatteryModel::Variant::NEODESIGN, 1, true}};
    // Version alone doesn't decide the check byte: GENERIC has it at 3 but not at 2, MAXELL lacks
    // it at 3, and NEODESIGN has it at 1.
    for (const Case &c : cases) {
        sim::SmartBatteryModel m(pack, c.variant, c.version);
        EXPECT_EQ(m.uses_pec(), c.pec);
        const std::vector<uint8_t> w = read(m, 0x09, 3);
        EXPECT_EQ(w[0] | (w[1] << 8), 16800);
        if (c.pec) {
            // The check covers the address bytes too: 0x16 is address 0x0B shifted left for
            // writing, and 0x17 the same with the read bit.
            EXPECT_EQ(w[2], crc8_table({0x16, 0x09, 0x17, w[0], w[1]}));
        } else {
            EXPECT_EQ(w[2], 0xFF); // nothing after the word
        }
    }
}

TEST(SmartBatteryModel, CurrentCapacitiesAndBlocks)
{
    sim::BatteryPack pack;
    pack.step(2.0, 0.001);
    sim::SmartBatteryModel g(pack, sim::SmartBatteryModel::Variant::GENERIC);
    std::vector<uint8_t> w = read(g, 0x0A, 2);
    // Discharge reads negative, so the word must go through int16_t; without the cast, -2000 would
    // show as 63536.
    EXPECT_EQ(int16_t(w[0] | (w[1] << 8)), -2000);
    w = read(g, 0x10, 2);
    EXPECT_EQ(w[0] | (w[1] << 8), 5000);
    const std::vector<uint8_t> name = read(g, 0x20, 12);
    EXPECT_EQ(name[0], 10); // "HalvarkSim"
    EXPECT_EQ(name[1], 'H');
    sim::SmartBatteryModel mx(pack, sim::SmartBatteryModel::Variant::MAXELL);
    w = read(mx, 0x10, 2);
    EXPECT_EQ(w[0] | (w[1] << 8), 2500); // 2 mAh units
    sim::SmartBatteryModel sui(pack, sim::SmartBatteryModel::Variant::SUI);
    const std::vector<uint8_t> raw = read(sui, 0x2A, 4);
    // The top byte is widened to uint32_t before its shift, since a set high bit would not fit in
    // an int.
    EXPECT_EQ(int32_t(raw[0] | (raw[1] << 8) | (raw[2] << 16) | (uint32_t(raw[3]) << 24)), -2000);
    const std::vector<uint8_t> cells = read(sui, 0x28, 9);
    EXPECT_EQ(cells[0], 8);
    // The 2 A load drops 0.04 V across 0.02 ohm: 16.76 V over 4 cells is 4190 mV.
    EXPECT_NEAR(cells[1] | (cells[2] << 8), (16.8 - 2.0 * 0.02) / 4 * 1000, 1); // under 2 A
    sim::SmartBatteryModel ro(pack, sim::SmartBatteryModel::Variant::ROTOYE);
    w = read(ro, 0x48, 2);
    EXPECT_EQ(w[0] | (w[1] << 8), 3032);
}

TEST(SmartBatteryModel, Faults)
{
    sim::BatteryPack pack;
    sim::SmartBatteryModel m(pack, sim::SmartBatteryModel::Variant::GENERIC);
    m.wrong_pec = true;
    std::vector<uint8_t> w = read(m, 0x09, 3);
    EXPECT_NE(w[2], crc8_table({0x16, 0x09, 0x17, w[0], w[1]}));
    m.wrong_pec = false;
    m.block_length_zero = true;
    EXPECT_EQ(read(m, 0x20, 1)[0], 0);
    m.block_length_zero = false;
    m.block_length_too_long = true;
    // An SMBus block carries at most 32 data bytes, so this length cannot be a valid one.
    EXPECT_GT(read(m, 0x20, 1)[0], 33);
    m.block_length_too_long = false;
    m.missing_cells = true;
    w = read(m, 0x3F, 2);
    EXPECT_EQ(w[0] | (w[1] << 8), 0);
    m.missing_cells = false;
    // Freezing must come before the charge drops to 10 %; the voltage read afterwards is still the
    // full pack's 16800 mV.
    m.set_frozen(true);
    pack.set_soc(0.1);
    w = read(m, 0x09, 2);
    EXPECT_EQ(w[0] | (w[1] << 8), 16800);
    m.silent = true;
    const uint8_t cmd = 0x09;
    EXPECT_FALSE(m.i2c_write(&cmd, 1));
}

} // namespace
