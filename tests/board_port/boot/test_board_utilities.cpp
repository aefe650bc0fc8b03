// The board's identity, UTC clock, FAT time stamps and serial report.
#include "tests/board_port/boot/BoardFixture.hpp"

#include "core/common/ExpandingString.hpp"
#include "platform/fat/HK_FatDisk.hpp"
#include "platform/stm32/host/BoardHardware.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The chip with id bytes 00 01 02 ... 0B.
class CountingIdChip : public sim::ChipModel {
public:
    // Each byte equals its index, so a swapped, shifted or missing byte shows in both the
    // formatted and the raw id.
    void unique_id(uint8_t id[stm32::UNIQUE_ID_BYTES]) override
    {
        for (uint8_t i = 0; i < stm32::UNIQUE_ID_BYTES; i++) {
            id[i] = i;
        }
    }
};

// The chip model must be attached before restart_firmware(). It is a member of the fixture, so
// TearDown() detaches it while it still exists.
class BoardUtilitiesTest : public ::testing::Test {
protected:
    CountingIdChip chip;
    void SetUp() override
    {
        stm32::attach_board_hardware(&chip);
        board_test::restart_firmware();
    }
    void TearDown() override { stm32::attach_board_hardware(nullptr); }
    ChibiOS::Util &util() { return HAL_ChibiOS::instance().board_util(); }
};

TEST_F(BoardUtilitiesTest, SystemIdFromTheUniqueId)
{
    char buf[50];
    // With no zero byte left in the buffer, the string compare below passes only if
    // get_system_id() writes its own terminator.
    memset(buf, 'x', sizeof(buf));
    ASSERT_TRUE(util().get_system_id(buf));
    // The id is printed as three 32-bit words read little-endian: bytes 00 01 02 03 become
    // 03020100.
    EXPECT_STREQ(buf, "Quessa-TolvenF405 03020100 07060504 0B0A0908");

    struct Case {
        uint8_t len_in, len_out;
    };
    // The length goes in as the room in the buffer and comes back as the bytes written, at most
    // 12: 50 returns 12, 4 gives a shortened id, and 0 still succeeds.
    const Case cases[] = {{12, 12}, {4, 4}, {50, 12}, {0, 0}};
    for (const Case &c : cases) {
        uint8_t raw[50] = {};
        uint8_t len = c.len_in;
        ASSERT_TRUE(util().get_system_id_unformatted(raw, len));
        EXPECT_EQ(len, c.len_out);
        for (uint8_t i = 0; i < len; i++) {
            EXPECT_EQ(raw[i], i);
        }
    }
}

TEST_F(BoardUtilitiesTest, UtcClockAndFatTime)
{
    // 2024-02-29 12:34:56 UTC.
    constexpr uint64_t LEAP_DAY_US = 1709210096ull * 1000000ull;
    struct Result {
        uint32_t unset, leap_day, after_early_set;
        uint64_t rtc_after_early_set;
    } r{};
    // The calls run on the simulated board; the results are copied into r and checked once the run
    // is over.
    board_test::on_board([&] {
        chThdSleepMilliseconds(10);
        r.unset = get_fattime();
        util().set_hw_rtc(LEAP_DAY_US);
        r.leap_day = get_fattime();
        util().set_hw_rtc(5); // earlier than the time since boot: ignored
        r.after_early_set = get_fattime();
        r.rtc_after_early_set = util().get_hw_rtc();
    });
    // Month 1 in bit 21 gives 0x200000 and day 1 in bit 16 gives 0x10000; year 0 stands for 1980.
    EXPECT_EQ(r.unset, 0x210000U) << "1 January 1980 without a clock";
    const uint32_t t = r.leap_day;
    // FAT packs the date and time into one word: years since 1980 on top (2024 - 1980 = 44), then
    // month, day, hour and minute. The low five bits count two-second steps, so 56 s is stored as
    // 28.
    EXPECT_EQ(t >> 25, 44U);
    EXPECT_EQ((t >> 21) & 0xF, 2U);
    EXPECT_EQ((t >> 16) & 0x1F, 29U);
    EXPECT_EQ((t >> 11) & 0x1F, 12U);
    EXPECT_EQ((t >> 5) & 0x3F, 34U);
    EXPECT_EQ(t & 0x1F, 28U);
    EXPECT_EQ(r.after_early_set, r.leap_day);
    // At least, not equal: the clock runs on from the value that was set.
    EXPECT_GE(r.rtc_after_early_set, LEAP_DAY_US);
}

TEST_F(BoardUtilitiesTest, SerialReportListsTheFourPorts)
{
    ExpandingString report;
    board_test::on_board([&] {
        HAL_ChibiOS::instance().board_serial(2).begin(57600);
        chThdSleepMilliseconds(10);
        util().uart_info(report);
    });
    const std::string text = report.get_string();
    // A reverse search limited to position 0 can match only at the start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind("UARTV1\n", 0), 0U) << text;
    const char *lines[] = {"SERIAL0 OTG1  TX", "SERIAL1 UART6 TX", "SERIAL2 UART3 TX",
                           "SERIAL3 UART1 TX"};
    for (const char *l : lines) {
        EXPECT_NE(text.find(l), std::string::npos) << l << " in\n" << text;
    }
}

} // namespace
