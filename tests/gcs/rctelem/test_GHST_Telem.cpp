// GHST telemetry over a fake vehicle state: the four frames' bytes (worked
// out by hand from the field layouts), the clamps at the fields' ends, the
// RF-mode bookkeeping (telemetry on and off, the rate tables, the texts)
// and when the object exists.

#include "gcs/rctelem/HK_GHST_Telem.hpp"
#include "tests/gcs/rctelem/FakeTelemetryState.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using rctelem_test::FakeTelemetryState;

// Runs the GHST telemetry class against the fake state and compares its frames byte for byte. The
// fixture installs the state, and the first frame passed to process_frame while disarmed makes the
// singleton. Tests then build one frame directly through frame_of, or ask get_telem_data, which
// also keeps to the schedule. The rate and text tests move now_ms and the link fields, feed
// further frames and read the recorded texts.
class GhstTelem : public ::testing::Test {
protected:
    FakeTelemetryState state;
    void SetUp() override { HK_GHST_Telem::install(&state); }
    void TearDown() override
    {
        // The object goes first and the installed pointer is cleared next, so neither is left over
        // from this test when its state member is gone.
        HK_GHST_Telem::destroy_singleton();
        HK_GHST_Telem::install(nullptr);
    }
    // A link-statistics frame at now_ms in rf_mode.
    void link_stats(uint32_t now_ms, uint8_t rf_mode, uint16_t rate_hz)
    {
        state.now_ms = now_ms;
        state.link.rf_mode = rf_mode;
        state.link.link_rate_hz = rate_hz;
        ASSERT_TRUE(HK_GHST_Telem::process_frame(HK_GHST_Telem::TYPE_LINK_STATS));
    }
    // The frame of one kind, built now: 13 bytes (no CRC) or empty.
    std::vector<uint8_t> frame_of(uint8_t kind)
    {
        HK_GHST_Telem *t = HK_GHST_Telem::get_singleton();
        uint8_t buf[13] = {};
        // process_scheduler_entry comes first, as it selects the kind that build_frame writes out.
        // Calling it directly leaves out the minimum periods, so one kind can be built repeatedly
        // at the same now_ms. A refusal gives an empty vector, which fails the comparison.
        if (t == nullptr || !t->process_scheduler_entry(kind) ||
            !t->build_frame(buf, sizeof(buf))) {
            return {};
        }
        return std::vector<uint8_t>(buf, buf + 13);
    }
};

// Puts three header bytes before the ten of payload, giving the 13 that frame_of returns. The 12
// counts what follows it: type, payload and the omitted CRC.
std::vector<uint8_t> frame(uint8_t type, std::vector<uint8_t> payload)
{
    payload.insert(payload.begin(), {0x89, 12, type});
    return payload;
}

TEST_F(GhstTelem, BatteryFramesRoundAndClampEachField)
{
    struct Case {
        const char *what;
        float volts;
        bool has_current;
        float amps;
        bool has_consumed;
        float mah;
        float board_v;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        // 1260 = 0x04EC, 520 = 0x0208; 123400 does not fit: 65535.
        {"pack",
         12.6f,
         true,
         5.2f,
         true,
         1234.0f,
         5.0f,
         {0xEC, 0x04, 0x08, 0x02, 0xFF, 0xFF, 50, 0, 0, 0}},
        // 65535 / 100 = 655.35 mAh is the largest that fits.
        {"655 mAh fits",
         12.6f,
         true,
         5.2f,
         true,
         655.0f,
         5.0f,
         {0xEC, 0x04, 0x08, 0x02, 0xDC, 0xFF, 50, 0, 0, 0}},
        // A regenerating motor: current below 0 is sent as 0, not 655 A.
        {"regeneration",
         12.6f,
         true,
         -3.0f,
         true,
         10.0f,
         5.04f,
         {0xEC, 0x04, 0, 0, 0xE8, 0x03, 50, 0, 0, 0}},
        {"no current sensor",
         16.8f,
         false,
         9.9f,
         false,
         99.0f,
         4.96f,
         {0x90, 0x06, 0, 0, 0, 0, 50, 0, 0, 0}},
        {"above the voltage field",
         700.0f,
         true,
         0.0f,
         true,
         0.0f,
         30.0f,
         {0xFF, 0xFF, 0, 0, 0, 0, 255, 0, 0, 0}},
    };
    link_stats(100, 5, 55);
    for (const Case &c : cases) {
        state.batt.voltage_v = c.volts;
        // With the flags false, 9.9 A and 99 mAh still stand in the state, so the zeros in that
        // frame show that the flags are obeyed.
        state.batt.has_current = c.has_current;
        state.batt.current_a = c.amps;
        state.batt.has_consumed = c.has_consumed;
        state.batt.consumed_mah = c.mah;
        state.board_v = c.board_v;
        EXPECT_EQ(frame_of(HK_GHST_Telem::BATTERY), frame(0x23, c.payload)) << c.what;
    }
}

// Altitude is sent in whole metres, clamped to 0..5000 and then raised by 1000: -2000 cm is -20 m,
// clamped to 0 and sent as 1000, and 6000 m is clamped to 5000 and sent as 6000 = 0x1770.
TEST_F(GhstTelem, GpsFramesCarryPositionAltitudeSpeedAndHome)
{
    struct Case {
        const char *what;
        int32_t alt_cm;
        std::vector<uint8_t> primary;
    };
    // -35 and 149 degrees: -350000000 = 0xEB236C80, 1490000000 = 0x58CF9880.
    const Case cases[] = {
        {"580 m", 58000, {0x80, 0x6C, 0x23, 0xEB, 0x80, 0x98, 0xCF, 0x58, 0x2C, 0x06}},   // 1580
        {"below 0", -2000, {0x80, 0x6C, 0x23, 0xEB, 0x80, 0x98, 0xCF, 0x58, 0xE8, 0x03}}, // 1000
        {"above 5000 m", 600000, {0x80, 0x6C, 0x23, 0xEB, 0x80, 0x98, 0xCF, 0x58, 0x70, 0x17}},
    };
    link_stats(100, 5, 55);
    state.gps_state.lat_e7 = -350000000;
    state.gps_state.lon_e7 = 1490000000;
    for (const Case &c : cases) {
        state.gps_state.alt_cm = c.alt_cm;
        EXPECT_EQ(frame_of(HK_GHST_Telem::GPS_PRIMARY), frame(0x25, c.primary)) << c.what;
    }

    struct Second {
        const char *what;
        uint8_t status;
        bool home;
        std::vector<uint8_t> payload;
    };
    // 10 m/s = 36 km/h -> round(277.8) = 278 = 0x0116; 123.45 deg -> 12345
    // = 0x3039; 1234.5 m -> 123 = 0x007B; 9000 cd -> 900 = 0x0384.
    const Second seconds[] = {
        {"3-D fix with home", 3, true, {0x16, 0x01, 0x39, 0x30, 10, 0x7B, 0x00, 0x84, 0x03, 1}},
        {"2-D fix", 2, true, {0x16, 0x01, 0x39, 0x30, 10, 0x7B, 0x00, 0x84, 0x03, 1}},
        {"no fix, no home", 1, false, {0x16, 0x01, 0x39, 0x30, 10, 0, 0, 0, 0, 0}},
    };
    state.gps_state.ground_speed_m_s = 10.0f;
    state.gps_state.ground_course_deg = 123.45f;
    state.gps_state.num_sats = 10;
    for (const Second &s : seconds) {
        state.gps_state.status = s.status;
        state.home_state.valid = s.home;
        // Distance and bearing are set in the last case too, so its zeros come from the status and
        // home flags, not from empty readings.
        state.home_state.distance_m = 1234.5f;
        state.home_state.bearing_cd = 9000;
        EXPECT_EQ(frame_of(HK_GHST_Telem::GPS_SECONDARY), frame(0x26, s.payload)) << s.what;
    }
}

// Heading goes out as signed whole degrees: 190 - 360 = -170 = 0xFF56. 359.6 must come out as 0,
// not 360, and -3.4 m rounds to -3 = 0xFFFD.
TEST_F(GhstTelem, AttitudeFrameWrapsTheHeadingAndRoundsTheAltitude)
{
    struct Case {
        float heading_deg;
        float baro_m;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        {190.0f, 12.6f, {0x56, 0xFF, 13, 0, 0, 0, 0, 0, 0, 3}}, // -170
        {-10.0f, -3.4f, {0xF6, 0xFF, 0xFD, 0xFF, 0, 0, 0, 0, 0, 3}},
        {359.6f, 0.0f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
        {90.0f, 580.0f, {90, 0, 0x44, 0x02, 0, 0, 0, 0, 0, 3}},
    };
    link_stats(100, 5, 55);
    for (const Case &c : cases) {
        state.heading = c.heading_deg;
        state.baro_alt = c.baro_m;
        EXPECT_EQ(frame_of(HK_GHST_Telem::MAGBARO), frame(0x27, c.payload)) << c.heading_deg;
    }
    EXPECT_TRUE(frame_of(HK_GHST_Telem::NONE).empty());
}

TEST_F(GhstTelem, FramesKeepEachKindsMinimumPeriodAtTheLinksPace)
{
    // Requests every 4 ms (a 250 Hz link) for 20 s in RF mode 5.
    link_stats(0, 5, 55);
    std::map<uint8_t, std::vector<uint32_t>> sent;
    for (uint32_t ms = 0; ms < 20000; ms += 4) {
        state.now_ms = ms;
        uint8_t buf[13];
        if (HK_GHST_Telem::get_telem_data(buf, sizeof(buf), true)) {
            EXPECT_EQ(buf[0], 0x89);
            EXPECT_EQ(buf[1], 12);
            sent[buf[2]].push_back(ms);
        }
    }
    // Keyed by frame type. At 500 ms apart, 20 s has room for about 40 battery frames, so asking
    // for more than 10 shows that no kind is starved and that the gap checks have data.
    const std::map<uint8_t, uint32_t> min_ms = {{0x27, 120}, {0x23, 500}, {0x25, 280}, {0x26, 280}};
    for (const auto &m : min_ms) {
        const std::vector<uint32_t> &t = sent[m.first];
        ASSERT_GT(t.size(), 10u) << int(m.first);
        for (size_t i = 1; i < t.size(); i++) {
            EXPECT_GE(t[i] - t[i - 1], m.second) << int(m.first);
        }
    }
}

TEST_F(GhstTelem, TheRfModeSwitchesTelemetryAndItsRateTable)
{
    const auto periods = [] {
        HK_GHST_Telem *t = HK_GHST_Telem::get_singleton();
        return std::vector<uint32_t>{t->entry(0).min_period_ms, t->entry(2).min_period_ms,
                                     t->entry(3).min_period_ms, t->entry(4).min_period_ms};
    };
    link_stats(0, 5, 55);
    EXPECT_EQ(periods(), (std::vector<uint32_t>{120, 500, 280, 280}));
    EXPECT_EQ(state.count_sent("GHST: Link rate 55Hz, Telemetry ON"), 1u);
    EXPECT_EQ(state.count_sent("GHST: RSSI now displays normally"), 1u);
    // Mode 10 (500 Hz) from 1 s on: applied within 5 s of the last check.
    uint32_t ms = 1000;
    for (; ms <= 5000; ms += 100) {
        link_stats(ms, 10, 500);
    }
    EXPECT_EQ(periods(), (std::vector<uint32_t>{1000, 1000, 500, 500}));
    EXPECT_EQ(state.count_sent("GHST: Link rate 500Hz, Telemetry ON"), 1u);
    HK_GHST_Telem *t = HK_GHST_Telem::get_singleton();
    EXPECT_EQ(t->entry(0).weight_ms, 1000u);
    EXPECT_EQ(t->entry(2).weight_ms, 1000u);
    EXPECT_EQ(t->entry(3).weight_ms, 550u);
    EXPECT_EQ(t->entry(1).weight_ms, 200u); // kind 1 keeps its own
    EXPECT_EQ(t->entry(1).min_period_ms, 1000u);
    for (; ms <= 11000; ms += 100) {
        link_stats(ms, 5, 55);
    }
    // Mode 5 after mode 10 gives longer periods than mode 5 at the start, 3000 ms instead of 120
    // for entry 0, so the table depends on more than the current mode.
    EXPECT_EQ(periods(), (std::vector<uint32_t>{3000, 2000, 1000, 1000}));
    // Mode 7 carries no telemetry: the text says so and nothing is built.
    for (; ms <= 17000; ms += 100) {
        link_stats(ms, 7, 250);
    }
    EXPECT_EQ(state.count_sent("GHST: Link rate 250Hz, Telemetry OFF"), 1u);
    uint8_t buf[13];
    // 30 s is far past the minimum periods, so the refusal comes from the mode and not from the
    // pacing.
    state.now_ms = 30000;
    EXPECT_FALSE(HK_GHST_Telem::get_telem_data(buf, sizeof(buf), true));
    // The RSSI text came once; the port receives by DMA: no warning.
    EXPECT_EQ(state.count_sent("GHST: RSSI now displays normally"), 1u);
    EXPECT_EQ(state.count_sent("GHST: running on non-DMA serial port"), 0u);
}

TEST_F(GhstTelem, OptionsHideTheRateTextAndShowLinkQualityInPlaceOfRssi)
{
    state.options = 1u << 9;
    link_stats(0, 5, 55);
    // 6000 is past the 5 s check, so the change to mode 10 is due for notice and bit 9 is what
    // keeps its text back.
    link_stats(6000, 10, 500);
    EXPECT_EQ(state.count_sent("GHST: Link rate 55Hz, Telemetry ON"), 0u);
    EXPECT_EQ(state.count_sent("GHST: Link rate 500Hz, Telemetry ON"), 0u);
    state.options |= 1u << 11;
    // Only 100 ms after the last frame: the switch to LQ is reported without waiting for another 5
    // s.
    link_stats(6100, 10, 500);
    ASSERT_FALSE(state.sent.empty());
    EXPECT_EQ(state.sent.back().second, "GHST: RSSI now displays  as LQ");
    EXPECT_EQ(state.sent.back().first, 6);
}

TEST_F(GhstTelem, APortWithoutDmaIsReportedOnce)
{
    state.link.port_dma = false;
    link_stats(0, 5, 55);
    // More than 5 s later, so the link is checked again, and the count of 1 shows that the report
    // is not repeated.
    link_stats(6000, 5, 55);
    EXPECT_EQ(state.count_sent("GHST: running on non-DMA serial port"), 1u);
    for (const auto &s : state.sent) {
        if (s.second == "GHST: running on non-DMA serial port") {
            EXPECT_EQ(s.first, 4);
        }
    }
}

TEST_F(GhstTelem, ReceiversWithoutAPortOfTheirOwnOrNotLockedSayNothing)
{
    state.link.own_port = false;
    // process_frame still returns true and makes the object, which the direct call below needs;
    // only the texts are held back.
    link_stats(0, 5, 55);
    EXPECT_TRUE(state.sent.empty());
    state.link.own_port = true;
    state.link.detected = false;
    EXPECT_FALSE(HK_GHST_Telem::get_singleton()->process_rf_mode_changes());
    EXPECT_TRUE(state.sent.empty());
}

TEST_F(GhstTelem, NoObjectIsMadeWhileArmed)
{
    state.is_armed = true;
    // While armed, process_frame returns false and leaves the singleton null, and get_telem_data
    // must cope with that. The next frame after disarming makes the object.
    EXPECT_FALSE(HK_GHST_Telem::process_frame(0x10));
    EXPECT_EQ(HK_GHST_Telem::get_singleton(), nullptr);
    uint8_t buf[13];
    EXPECT_FALSE(HK_GHST_Telem::get_telem_data(buf, sizeof(buf), true));
    state.is_armed = false;
    EXPECT_TRUE(HK_GHST_Telem::process_frame(0x10));
    EXPECT_NE(HK_GHST_Telem::get_singleton(), nullptr);
}

TEST_F(GhstTelem, WithoutAnRcInputPortNothingIsScheduled)
{
    // Cleared before the first frame, because that frame makes the object. The object does exist
    // here; it simply has no entries to run.
    state.rcin_port = false;
    link_stats(0, 5, 55);
    uint8_t buf[13];
    for (uint32_t ms = 0; ms < 2000; ms += 4) {
        state.now_ms = ms;
        EXPECT_FALSE(HK_GHST_Telem::get_telem_data(buf, sizeof(buf), true));
    }
    EXPECT_EQ(HK_GHST_Telem::get_singleton()->num_entries(), 0);
}

TEST_F(GhstTelem, AFrameNeverOverrunsTheRoomGiven)
{
    link_stats(0, 5, 55);
    // One byte short of the 13 a frame needs. By 5000 ms the four frame kinds, with periods of at
    // most 500 ms here, are due, so lack of room is what stops the frame.
    uint8_t buf[12];
    state.now_ms = 5000;
    EXPECT_FALSE(HK_GHST_Telem::get_telem_data(buf, sizeof(buf), true));
}

} // namespace
