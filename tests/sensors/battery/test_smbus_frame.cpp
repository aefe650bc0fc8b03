// The word and block decoding of smart-battery reads, edge by edge. The
// check bytes come from a table-driven CRC-8 of the test's own
// (SmartBatteryScript::crc8), not from the decoder.
#include "sensors/battery/HK_SMBusFrame.hpp"
#include "tests/sensors/battery/SmartBatteryScript.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace batt_test {
namespace {

// Expected check byte for an answer to cmd. Each call builds a fresh script battery, so no state
// carries over from one case to the next.
uint8_t check(uint8_t cmd, std::vector<uint8_t> data)
{
    SmartBatteryScript s;
    return s.pec_over(cmd, data);
}

TEST(SMBusFrame, CheckByteOfAKnownRead)
{
    // Address 0x0B, command 0x09, answer 0x80 0x3E (16000 mV): worked by
    // hand over 0x16 0x09 0x17 0x80 0x3E with polynomial 0x07.
    const uint8_t data[] = {0x80, 0x3E};
    EXPECT_EQ(HK_SMBusFrame::pec(0x0B, 0x09, data, 2), check(0x09, {0x80, 0x3E}));
    // With no data bytes the check byte covers just the address and command bytes, and the null
    // pointer goes with a length of 0.
    EXPECT_EQ(HK_SMBusFrame::pec(0x0B, 0x09, nullptr, 0), check(0x09, {}));
}

TEST(SMBusFrame, Words)
{
    // The check byte covers the command too, so it holds only for reads decoded with command 0x0A,
    // as below. The low byte comes first: 0x30 0xF8 is 0xF830, or -2000 as a signed word.
    const uint8_t good_pec = check(0x0A, {0x30, 0xF8});
    struct Case {
        const char *what;
        bool pec;
        std::vector<uint8_t> bytes;
        bool ok;
        uint16_t value;
    } cases[] = {
        {"plain", false, {0x30, 0xF8}, true, 0xF830},
        {"checked", true, {0x30, 0xF8, good_pec}, true, 0xF830},
        {"check mismatch", true, {0x30, 0xF8, uint8_t(good_pec ^ 1)}, false, 0},
        {"short checked", true, {0x30, 0xF8}, false, 0},
        {"short plain", false, {0x30}, false, 0},
        {"empty", false, {}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A preset that no row expects, so a refused read that still wrote its output would show.
        uint16_t v = 0x1234;
        EXPECT_EQ(HK_SMBusFrame::decode_word(0x0B, 0x0A, c.pec, c.bytes.data(),
                                             uint32_t(c.bytes.size()), v),
                  c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 0x1234);
    }
}

TEST(SMBusFrame, Blocks)
{
    const std::vector<uint8_t> name = {5, 'A', 'B', 'C', 'D', 'E'};
    std::vector<uint8_t> checked = name;
    // The check byte is computed over the length byte 5 as well as the five letters.
    checked.push_back(check(0x20, name));
    std::vector<uint8_t> bad = checked;
    // Flips one bit of the check byte and leaves length and text intact, so only the check can
    // refuse this row.
    bad.back() ^= 0x80;
    // max_len counts text bytes without the length byte: five letters fit a limit of 5 and are
    // refused at 4. "short check" has all six bytes but lacks the seventh, the check byte.
    struct Case {
        const char *what;
        bool pec;
        std::vector<uint8_t> bytes;
        uint8_t max_len;
        bool ok;
    } cases[] = {
        {"plain", false, name, 8, true},
        {"checked", true, checked, 8, true},
        {"check mismatch", true, bad, 8, false},
        {"length 0", false, {0, 'A'}, 8, false},
        {"longer than the buffer", false, name, 4, false},
        {"exactly the buffer", false, name, 5, true},
        {"short data", false, {5, 'A', 'B'}, 8, false},
        {"short check", true, name, 8, false},
        {"nothing", false, {}, 8, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t out[8] = {};
        uint8_t len = 99;
        EXPECT_EQ(HK_SMBusFrame::decode_block(0x0B, 0x20, c.pec, c.bytes.data(),
                                              uint32_t(c.bytes.size()), out, c.max_len, len),
                  c.ok);
        if (c.ok) {
            EXPECT_EQ(len, 5);
            // The length bounds the string, so the test doesn't rely on a terminator.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), "ABCDE");
        } else {
            EXPECT_EQ(len, 99);
        }
    }
}

TEST(SMBusFrame, BlockLengthAndReadSizes)
{
    EXPECT_FALSE(HK_SMBusFrame::block_length_ok(0, 32));
    EXPECT_TRUE(HK_SMBusFrame::block_length_ok(32, 32));
    EXPECT_FALSE(HK_SMBusFrame::block_length_ok(33, 32));
    // Five data bytes plus the length byte make 6, and the check byte makes 7.
    EXPECT_EQ(HK_SMBusFrame::block_read_len(5, false), 6u);
    EXPECT_EQ(HK_SMBusFrame::block_read_len(5, true), 7u);
    EXPECT_EQ(HK_SMBusFrame::word_read_len(true), 3u);
}

} // namespace
} // namespace batt_test
