// The LidarLite and LightWare SF20 I2C drivers against chip models built
// from the makers' descriptions: the LidarLite's registers (versions at
// 0x41/0x4F, command 0x00, distance at 0x8F, big-endian cm) and the SF20's
// text commands ("#LC,20\r\n" answered "lc:20", "$1ldl,1\r\n" answered
// "ldl,1:<metres>") or, for older firmware, its registers.

#include "sensors/rangefinder/HK_RangeFinder_LightWareI2C.hpp"
#include "sensors/rangefinder/HK_RangeFinder_PulsedLightLRF.hpp"
#include "tests/sensors/rangefinder/I2cChipFixture.hpp"

#include <algorithm>
#include <cstdio>

#include <cstring>
#include <map>

using namespace rangefinder_test;

namespace {

// A LidarLite: a register file, distance served from 0x8F..0x90.
struct LidarLiteModel {
    // Lookups go through operator[], so a register that was not set reads as 0.
    std::map<uint8_t, uint8_t> regs;
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    uint16_t distance_cm = 0;
    bool fail_reads = false;
    std::function<void()> during_read; // runs inside a distance read

    LidarLiteModel(uint8_t hw, uint8_t sw)
    {
        regs[0x41] = hw;
        regs[0x4F] = sw;
    }
    // The shape of the transfer decides its meaning: two bytes out and none back is a register
    // write, one byte out selects the register to read from. Writes are handled first and so still
    // succeed while fail_reads is set.
    bool operator()(const std::vector<uint8_t> &send, uint8_t *recv, uint32_t len)
    {
        if (send.size() == 2 && len == 0) {
            regs[send[0]] = send[1];
            writes.emplace_back(send[0], send[1]);
            return true;
        }
        if (send.size() != 1 || fail_reads) {
            return false;
        }
        if (send[0] == 0x8F) {
            // The hook runs before the distance bytes are copied out, so whatever it looks at is
            // the state in the middle of the driver's transfer.
            if (during_read) {
                during_read();
            }
            if (len != 2) {
                return false;
            }
            // High byte first: 350 cm is 0x015E and is served as 0x01, 0x5E.
            recv[0] = uint8_t(distance_cm >> 8);
            recv[1] = uint8_t(distance_cm);
            return true;
        }
        for (uint32_t i = 0; i < len; i++) {
            recv[i] = regs[uint8_t(send[0] + i)];
        }
        return true;
    }
};

class LidarLiteFixture : public I2cChipFixture {
protected:
    LidarLiteModel chip{0x15, 0x01};
    void SetUp() override
    {
        I2cChipFixture::SetUp();
        // The handler reaches the model through this, so a test can assign a whole new
        // LidarLiteModel to chip without installing the handler again.
        bus.handler = [this](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
            return chip(s, r, n);
        };
    }
    // One acquire (when the variant needs it) and one collect of cm.
    void reading(uint16_t cm, bool two_phase)
    {
        // The distance is set before the ticks because the collecting tick samples it. A
        // continuous variant must get one tick: a second would collect the same value again, and
        // the repeat would pass the jump filter that the first had failed. The closing update()
        // moves the result into the state.
        chip.distance_cm = cm;
        if (two_phase) {
            tick();
        }
        tick();
        rf->update();
    }
};

} // namespace

// Types 15 and 21 are given hardware version 0x00, which TYPE 3 refuses, to show that their
// variant comes from the type alone.
TEST_F(LidarLiteFixture, VariantComesFromTypeOrVersionRegistersWithItsSettings)
{
    struct Case {
        int8_t type;
        uint8_t hw_version;
        bool v2, v3hp;
        std::vector<std::pair<uint8_t, uint8_t>> settings; // checked, in order
    };
    const Case cases[] = {
        // TYPE 3 reads the hardware version: above 0x14 is the second generation.
        {3, 0x14, false, false, {{0x00, 0x00}}},
        {3, 0x15, true, false, {{0x45, 0x28}, {0x11, 0xFF}, {0x00, 0x04}}},
        {15, 0x00, true, false, {{0x45, 0x28}, {0x11, 0xFF}, {0x00, 0x04}}},
        {21, 0x00, false, true, {{0x02, 0x80}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type));
        TearDown();
        SetUp();
        // The model is a fixture member that SetUp() does not reset, so it is replaced here. That
        // also empties the write log, which is compared as a whole below.
        chip = LidarLiteModel(c.hw_version, 0x01);
        auto *b = static_cast<HK_RangeFinder_PulsedLightLRF *>(make(c.type));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(bus.addresses, std::vector<uint8_t>{0x62});
        EXPECT_EQ(b->v2_hardware(), c.v2);
        EXPECT_EQ(b->v3hp_hardware(), c.v3hp);
        EXPECT_EQ(chip.writes, c.settings);
        // The loop below indexes both lists by the expected size, so a mismatch has to stop the
        // test here. The checked registers match the set-up writes one for one, in the same order.
        ASSERT_EQ(bus.chip->checked_register_count(), c.settings.size());
        for (size_t i = 0; i < c.settings.size(); i++) {
            EXPECT_EQ(bus.chip->checked_registers()[i].regnum, c.settings[i].first);
            EXPECT_EQ(bus.chip->checked_registers()[i].value, c.settings[i].second);
        }
        EXPECT_EQ(bus.chip->period_us, 20000U);
        char text[64];
        snprintf(text, sizeof(text), "Found LidarLite device=0x62 v2=%d v3hp=%d\n", int(c.v2),
                 int(c.v3hp));
        EXPECT_NE(console().find(text), std::string::npos) << console();
    }
}

TEST_F(LidarLiteFixture, ZeroVersionIsNotALidarLite)
{
    chip.regs[0x41] = 0x00;
    chip.regs[0x4F] = 0x05;
    EXPECT_EQ(make(3), nullptr);
    EXPECT_NE(console().find("PulsedLightI2C: bad version 0x00 0x05\n"), std::string::npos);
    char msg[64] = {};
    EXPECT_FALSE(rf->prearm_healthy(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "Rangefinder 1: Not Detected");
}

// Each raw value is compared with the raw value before it, even if that one was kept out. That is
// why 600 passes: it is 41 from the rejected 559, though 141 from the 459 last used. A lasting
// jump therefore costs one reading, and a rejected value leaves both distance and status as they
// were.
TEST_F(LidarLiteFixture, AReadingCountsOnlyWithin99CmOfThePreviousRaw)
{
    ASSERT_NE(make(15), nullptr); // continuous: every tick collects
    struct Step {
        uint16_t raw_cm;
        float expected_m; // distance after the update
        RangeFinder::Status status;
    };
    const Step steps[] = {
        {350, 0.0f, RangeFinder::Status::NotConnected}, // 350 from 0: a jump, not used
        {360, 3.60f, RangeFinder::Status::Good},        // within 99 of 350
        {459, 4.59f, RangeFinder::Status::Good},        // exactly 99 more
        {559, 4.59f, RangeFinder::Status::Good},        // 100 more: kept out
        {600, 6.00f, RangeFinder::Status::Good},        // near the 559 just seen
        {710, 6.00f, RangeFinder::Status::Good},        // 110 more: kept out
        {750, 7.50f, RangeFinder::Status::OutOfRangeHigh},
        {15, 7.50f, RangeFinder::Status::OutOfRangeHigh}, // a jump down: kept out
        {10, 0.10f, RangeFinder::Status::OutOfRangeLow},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.raw_cm);
        reading(s.raw_cm, false);
        EXPECT_NEAR(state(0).distance_m, s.expected_m, 1e-5f);
        EXPECT_EQ(state(0).status, s.status);
    }
}

// The previous raw value starts at 0, so a first reading of 80 cm lies within 99 of it and counts
// at once, where 350 would not.
TEST_F(LidarLiteFixture, FirstReadingBelowAMetreIsUsedAndTheOlderChipAcquiresFirst)
{
    chip.regs[0x41] = 0x10; // first generation: acquire, then collect
    ASSERT_NE(make(3), nullptr);
    // Set-up has already written register 0x00, so the log is emptied to leave just the writes of
    // the measuring cycle. The collect tick adds none.
    chip.writes.clear();
    reading(80, true);
    EXPECT_NEAR(state(0).distance_m, 0.80f, 1e-5f);
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    // The acquire phase commands a measurement with bias correction.
    const std::vector<std::pair<uint8_t, uint8_t>> acquire = {{0x00, 0x04}};
    EXPECT_EQ(chip.writes, acquire);
}

TEST_F(LidarLiteFixture, FailedReadIsNoData)
{
    ASSERT_NE(make(15), nullptr);
    // 50 cm is within 99 of the initial 0, so this single reading is enough to make the status
    // good before the reads start to fail.
    reading(50, false);
    ASSERT_EQ(state(0).status, RangeFinder::Status::Good);
    chip.fail_reads = true;
    tick();
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
}

// The bus callback may only hand over a raw value; distance, time, status and count change in
// update(). The test looks at the state during the read and again after the callback, then checks
// that the next update publishes the value.
TEST_F(LidarLiteFixture, BusThreadLeavesTheStateToTheMainThread)
{
    ASSERT_NE(make(15), nullptr);
    reading(50, false);
    advance_ms(20);
    reading(60, false);
    ASSERT_NEAR(state(0).distance_m, 0.60f, 1e-5f);
    const RangeFinder::RangeFinder_State before = state(0);
    // The bus thread yields inside its read: the main thread runs an
    // update and readers look at the record then.
    std::vector<RangeFinder::RangeFinder_State> seen;
    chip.during_read = [&]() {
        rf->update();
        seen.push_back(state(0));
    };
    advance_ms(20);
    // 140 is 80 away from the previous 60, so the jump filter lets it through and an unchanged
    // state below cannot be put down to a rejected reading.
    chip.distance_cm = 140;
    tick();
    // The hook refers to the local vector while the chip belongs to the fixture, so it is removed
    // before the test goes on.
    chip.during_read = nullptr;
    seen.push_back(state(0)); // after the callback, before the next update
    for (const auto &s : seen) {
        EXPECT_EQ(s.distance_m, before.distance_m);
        EXPECT_EQ(s.last_reading_ms, before.last_reading_ms);
        EXPECT_EQ(s.status, before.status);
        EXPECT_EQ(s.range_valid_count, before.range_valid_count);
    }
    rf->update();
    EXPECT_NEAR(state(0).distance_m, 1.40f, 1e-5f);
    EXPECT_EQ(state(0).last_reading_ms, uint32_t(hal_test::now_us() / 1000U));
    // The count rises by exactly one, so the update made inside the read did not count the older
    // reading a second time.
    EXPECT_EQ(state(0).range_valid_count, before.range_valid_count + 1);
}

TEST_F(LidarLiteFixture, LostSettingIsWrittenBackAndAcquisitionRearmed)
{
    ASSERT_NE(make(15), nullptr);
    chip.regs[0x11] = 0x00; // the chip lost its free-running setting
    chip.writes.clear();
    // The checked list is walked one register each eleventh cycle: 0x45,
    // then 0x11.
    for (int i = 0; i < 22; i++) {
        tick();
    }
    const std::vector<std::pair<uint8_t, uint8_t>> expected = {{0x11, 0xFF}, {0x00, 0x04}};
    EXPECT_EQ(chip.writes, expected);
    EXPECT_EQ(chip.regs[0x11], 0xFF);
}

namespace {

// An SF20 speaking the text protocol: each command line written is
// answered by the next reads (zeros while nothing is pending).
struct Sf20TextModel {
    std::string version = "1.2.3";
    std::string distance = "12.34";
    // Replies that set-up expects, keyed by the exact command line. A test changes an entry to
    // make the chip refuse that setting; a command not listed here leaves nothing pending.
    std::map<std::string, std::string> answers = {
        {"#CT,0\r\n", "ct:0"},       {"#SC,0\r\n", "sc:0"}, {"#LC,20\r\n", "lc:20"},
        {"#LO,0.00\r\n", "lo:0.00"}, {"#LM,7\r\n", "lm:7"}, {"#LB,0.00\r\n", "lb:0.00"},
        {"#SU,1\r\n", "su:1"},       {"#LF,1\r\n", "lf:1"},
    };
    std::string pending;
    std::vector<std::string> commands;
    bool fail_reads = false;
    std::function<void()> during_read;

    bool operator()(const std::vector<uint8_t> &send, uint8_t *recv, uint32_t len)
    {
        // Whatever is sent counts as a command line and replaces the pending reply. Such a
        // transfer succeeds without touching recv, and does so even while fail_reads is set.
        if (!send.empty()) {
            const std::string cmd(send.begin(), send.end());
            commands.push_back(cmd);
            if (cmd == "?P\r\n") {
                pending = "p:" + version + "\r\n";
            } else if (cmd == "$1ldl,1\r\n") {
                pending = "ldl,1:" + distance + "\r\n";
            } else {
                auto it = answers.find(cmd);
                pending = it != answers.end() ? it->second + "\r\n" : std::string();
            }
            return true;
        }
        if (fail_reads) {
            return false;
        }
        if (during_read) {
            during_read();
        }
        // The driver asks for the next distance at the end of a cycle, before a test has chosen
        // the new value. Building the line again at read time lets a later change of distance show
        // up in the very next tick.
        if (pending.rfind("ldl,1:", 0) == 0) {
            pending = "ldl,1:" + distance + "\r\n"; // measured when read
        }
        // A reply shorter than the read is padded with zeros and a longer one is cut to len. The
        // pending line stays in place until the next command.
        memset(recv, 0, len);
        memcpy(recv, pending.data(), std::min<size_t>(len, pending.size()));
        return true;
    }
};

// Older SF-series firmware: registers only, text commands unanswered.
struct Sf20LegacyModel {
    // Starts at 5 and not at the 0x0014 the driver wants, so the driver has to write the setting
    // for its check to succeed.
    uint8_t lost_signal[2] = {0x00, 0x05};
    std::vector<std::vector<uint8_t>> writes;
    uint8_t distance[2] = {0x01, 0x2C}; // 300 cm

    bool operator()(const std::vector<uint8_t> &send, uint8_t *recv, uint32_t len)
    {
        if (len == 0) {
            writes.push_back(send);
            // The same value is written through 0x17 and read back through 0x16.
            if (send.size() == 3 && send[0] == 0x17) {
                lost_signal[0] = send[1];
                lost_signal[1] = send[2];
            }
            return true;
        }
        memset(recv, 0, len);
        if (send.size() == 1 && send[0] == 0x16 && len == 2) {
            memcpy(recv, lost_signal, 2);
        } else if (send.size() == 1 && send[0] == 0x00 && len == 2) {
            memcpy(recv, distance, 2);
        }
        return true; // a bare read of the text protocol reads zeros
    }
};

} // namespace

TEST_F(I2cChipFixture, Sf20TextProtocolIsSetUpAndRead)
{
    Sf20TextModel chip;
    // The lambda holds a reference to the local model, so changes made to chip after set-up reach
    // the driver's next transfer.
    bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
        return chip(s, r, n);
    };
    auto *b = static_cast<HK_RangeFinder_LightWareI2C *>(make(7, 0x66));
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->legacy());
    EXPECT_EQ(bus.addresses, std::vector<uint8_t>{0x66});
    EXPECT_NE(console().find("SF20 Lidar version 1.2.3\n"), std::string::npos) << console();
    EXPECT_NE(console().find("Found SF20 native Lidar\n"), std::string::npos);
    // The order matters: the version query comes first, then the settings, and the first distance
    // request last, so that the first tick already finds a reply to read.
    const std::vector<std::string> setup = {
        "?P\r\n",    "#CT,0\r\n",    "#SC,0\r\n", "#LC,20\r\n", "#LO,0.00\r\n",
        "#LM,7\r\n", "#LB,0.00\r\n", "#SU,1\r\n", "#LF,1\r\n",  "$1ldl,1\r\n",
    };
    EXPECT_EQ(chip.commands, setup);
    EXPECT_EQ(bus.chip->period_us, 50000U);
    // The sensor needs its start-up time before the first exchange.
    EXPECT_GE(hal_test::drivers().scheduler.slept_ms, 1500U);

    tick();
    rf->update();
    EXPECT_NEAR(state(0).distance_m, 12.34f, 1e-4f);
    EXPECT_EQ(state(0).status, RangeFinder::Status::OutOfRangeHigh); // MAX_CM 700
    EXPECT_EQ(chip.commands.back(), "$1ldl,1\r\n");                  // asked again
    // A reply of -1.00 stands for nothing in reach. It becomes 700 + 100 = 800 cm, which lies
    // beyond the maximum instead of looking like a very short distance.
    chip.distance = "-1.00";
    tick();
    rf->update();
    EXPECT_NEAR(state(0).distance_m, 8.00f, 1e-4f); // MAX_CM + 100
    chip.distance = "2.5";
    tick();
    rf->update();
    EXPECT_NEAR(state(0).distance_m, 2.50f, 1e-4f);
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    chip.fail_reads = true;
    tick();
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
}

TEST_F(I2cChipFixture, Sf20WithAWrongRequiredAnswerFallsBackToRegisters)
{
    Sf20TextModel text;
    // One differing answer is enough to give up the text protocol, even though the version query
    // and the settings before it were answered as expected.
    text.answers["#LM,7\r\n"] = "lm:5"; // refuses the mode
    bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
        return text(s, r, n);
    };
    // The text model answers a register read of 0x16 with its pending
    // line, not 00 14, so the fallback writes 0x17 and is accepted.
    auto *b = static_cast<HK_RangeFinder_LightWareI2C *>(make(7, 0x66));
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->legacy());
    EXPECT_EQ(console().find("Found SF20 native Lidar"), std::string::npos);
}

TEST_F(I2cChipFixture, Sf20LegacyRegistersAreSetAndRead)
{
    Sf20LegacyModel chip;
    bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
        return chip(s, r, n);
    };
    auto *b = static_cast<HK_RangeFinder_LightWareI2C *>(make(7, 0x66));
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->legacy());
    EXPECT_NE(console().find("Found SF20 legacy Lidar\n"), std::string::npos);
    EXPECT_EQ(chip.lost_signal[0], 0x00);
    EXPECT_EQ(chip.lost_signal[1], 0x14);

    struct Case {
        uint8_t hi, lo;
        float expected_m;
        RangeFinder::Status status;
    };
    // 0x7FFF is the largest value with bit 15 clear and is taken as a plain 32767 cm. The step
    // from 300 to 10 cm is accepted at once: the LidarLite's limit on jumps does not apply to this
    // driver.
    const Case cases[] = {
        {0x01, 0x2C, 3.00f, RangeFinder::Status::Good},           // 300 cm
        {0x00, 0x0A, 0.10f, RangeFinder::Status::OutOfRangeLow},  // 10 cm
        {0x80, 0x00, 8.00f, RangeFinder::Status::OutOfRangeHigh}, // bit 15: MAX_CM + 100
        {0x7F, 0xFF, 327.67f, RangeFinder::Status::OutOfRangeHigh},
    };
    for (const Case &c : cases) {
        chip.distance[0] = c.hi;
        chip.distance[1] = c.lo;
        tick();
        rf->update();
        EXPECT_NEAR(state(0).distance_m, c.expected_m, 1e-3f) << int(c.hi) << " " << int(c.lo);
        EXPECT_EQ(state(0).status, c.status);
    }
}

TEST_F(I2cChipFixture, Sf20NeedsAddrAndAnAnswer)
{
    EXPECT_EQ(make(7, 0), nullptr);
    EXPECT_TRUE(bus.addresses.empty()); // no address: no probe
    // A new fixture separates the two cases, so that the second one starts with its own bus and
    // front end.
    TearDown();
    SetUp();
    bus.handler = [](const std::vector<uint8_t> &, uint8_t *, uint32_t) { return false; };
    EXPECT_EQ(make(7, 0x66), nullptr);
    EXPECT_NE(console().find("SF20 not found\n"), std::string::npos);
}

TEST_F(I2cChipFixture, Sf20AfterAWatchdogResetWhileArmedStartsAtOnce)
{
    Sf20LegacyModel chip;
    bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
        return chip(s, r, n);
    };
    // Both flags have to be set before make(), since the start-up wait happens while the driver is
    // being created. The bound below is 1500 ms and not zero, which leaves room for shorter
    // sleeps.
    hal_test::drivers().util.watchdog_reset = true;
    hal_test::drivers().util.last_persistent_data.armed = 1;
    ASSERT_NE(make(7, 0x66), nullptr);
    EXPECT_LT(hal_test::drivers().scheduler.slept_ms, 1500U);
}

TEST_F(I2cChipFixture, Sf20TextRepliesParseToCentimetres)
{
    // The model just gets a driver built; the replies below go straight to the parser and not over
    // the bus.
    Sf20LegacyModel chip;
    bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
        return chip(s, r, n);
    };
    auto *b = static_cast<HK_RangeFinder_LightWareI2C *>(make(7, 0x66));
    ASSERT_NE(b, nullptr);
    struct Case {
        const char *reply;
        bool ok;
        uint16_t cm;
    };
    // Up to two decimals are scaled to centimetres, so 1.5 gives 150 and 0.05 gives 5. 655.35 is
    // the largest that fits in uint16_t; 655.36 would wrap to 0 and is refused. -1.00 is the one
    // negative value accepted.
    const Case cases[] = {
        {"ldl,1:12.34\r\n", true, 1234},
        {"ldl,1:0.05", true, 5},
        {"ldl,1:7", true, 700},
        {"ldl,1:7.", true, 700},
        {"ldl,1:1.5\r\n", true, 150},
        {"ldl,1:-1.00\r\n", true, 800}, // nothing in reach: MAX_CM + 100
        {"ldl,1:655.35", true, 65535},
        {"ldl,1:655.36", false, 0}, // past the centimetre range
        {"ldl,1:1e40", false, 0},
        {"ldl,1:1.234", false, 0}, // three decimals
        {"ldl,1:-2.00", false, 0},
        {"ldl,1:", false, 0},
        {"ldl,1:.5", false, 0},
        {"ldl,2:1.00", false, 0},
        {"ldl,1", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        // Cleared for each case so that a result left by the previous reply cannot pass for this
        // one. After a refusal cm is not looked at.
        uint16_t cm = 0;
        EXPECT_EQ(b->parse_text_reply(c.reply, strlen(c.reply), cm), c.ok) << c.reply;
        if (c.ok) {
            EXPECT_EQ(cm, c.cm) << c.reply;
        }
    }
}

TEST_F(I2cChipFixture, Sf20BusThreadLeavesTheStateToTheMainThread)
{
    Sf20TextModel chip;
    bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
        return chip(s, r, n);
    };
    ASSERT_NE(make(7, 0x66), nullptr);
    chip.distance = "2.00";
    tick();
    rf->update();
    const RangeFinder::RangeFinder_State before = state(0);
    std::vector<RangeFinder::RangeFinder_State> seen;
    // The update runs while the callback is still waiting for its reply, when the new distance has
    // not yet reached the driver.
    chip.during_read = [&]() {
        rf->update();
        seen.push_back(state(0));
    };
    // Moving the clock gives the new reading a different time from the old one, so a time stamp
    // written too early would show in the comparison.
    advance_ms(50);
    chip.distance = "3.00";
    tick();
    chip.during_read = nullptr;
    seen.push_back(state(0));
    for (const auto &s : seen) {
        EXPECT_EQ(s.distance_m, before.distance_m);
        EXPECT_EQ(s.last_reading_ms, before.last_reading_ms);
        EXPECT_EQ(s.status, before.status);
    }
    rf->update();
    EXPECT_NEAR(state(0).distance_m, 3.00f, 1e-4f);
    EXPECT_EQ(state(0).last_reading_ms, uint32_t(hal_test::now_us() / 1000U));
}
