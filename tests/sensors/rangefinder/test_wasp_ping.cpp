// The Wasp's set-up dialogue and distance lines, and the Ping's framed
// messages, on the fixture's fake port. Commands and frames are written
// out from the makers' protocol descriptions (the Wasp's ">CMD value\n"
// lines echoed by name; the Ping's 'B' 'R' header, little-endian fields
// and 16-bit byte sum).

#include "sensors/rangefinder/HK_RangeFinder_BLPing.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Wasp.hpp"
#include "tests/sensors/rangefinder/RangeFinderFixture.hpp"

using namespace rangefinder_test;

namespace {

class WaspFixture : public RangeFinderFixture {
protected:
    HK_RangeFinder_Wasp *wasp = nullptr;
    void make()
    {
        wasp = static_cast<HK_RangeFinder_Wasp *>(make_serial(18));
        ASSERT_NE(wasp, nullptr);
    }
    // Queues echo (may be empty), runs one update 20 ms on, returns what
    // the driver sent in it.
    std::string step(const std::string &echo)
    {
        port.tx.clear();
        advance_ms(20);
        feed(echo);
        return port.sent();
    }
    void configure()
    {
        const char *echoes[] = {"",         "",         "LBE LITTLE\n", "FMT ASCII\n",
                                "FRQ 20\n", "GO\n",     "AUT 1\n",      "",
                                "MAVG 4\n", "MEDF 4\n", "AVG 2\n",      "AUV 1\n"};
        for (const char *e : echoes) {
            (void)step(e);
        }
        ASSERT_EQ(wasp->step(), HK_RangeFinder_Wasp::Step::Done);
    }
};

} // namespace

TEST_F(WaspFixture, DialogueSendsOneCommandPerUpdateAndMovesOnByEcho)
{
    make();
    EXPECT_EQ(state(0).var_info, HK_RangeFinder_Wasp::var_info); // WSP_* in the instance group
    struct Row {
        const char *echo; // queued before the update
        const char *sent; // what that update sends
    };
    const Row rows[] = {
        {"", ">BAUD LOW\n"},        // nothing heard yet: from the start
        {"", ">LBE LITTLE\n"},      // the baud command left the port
        {"XYZ\n", ">LBE LITTLE\n"}, // not its echo: asked again
        {"LBE LITTLE\n", ">FMT ASCII\n"},
        {"FMT ASCII\n", ">FRQ 20\n"},
        {"FRQ 20\n", ">GO\n"},
        {"GO\n", ">AUT 1\n"}, // WSP_THR -1: automatic threshold
        {"AUT 1\n", ""},      // and no threshold to send
        {"", ">MAVG 4\n"},
        {"MAVG 4\n", ">MEDF 4\n"},
        {"MEDF 4\n", ">AVG 2\n"},
        {"AVG 2\n", ">AUV 1\n"},
        {"AUV 1\n", ""}, // configured
        {"1.50\n", ""},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(step(r.echo), r.sent) << "echo " << r.echo;
    }
    EXPECT_EQ(wasp->step(), HK_RangeFinder_Wasp::Step::Done);
    EXPECT_EQ(port.baud, 115200U);
}

TEST_F(WaspFixture, SettingsAreLimitedIntoTheCommands)
{
    struct Case {
        int16_t frq, thr, mavg;
        int8_t baud;
        const char *frq_text, *thr_text, *mavg_text, *baud_text;
    };
    const Case cases[] = {
        {5, 300, -4, 0, ">FRQ 20\n", ">THR 255\n", ">MAVG 0\n", ">BAUD LOW\n"},
        {2000, 0, 300, 0, ">FRQ 1440\n", ">THR 0\n", ">MAVG 255\n", ">BAUD LOW\n"},
        {12000, 7, 4, 1, ">FRQ 10000\n", ">THR 7\n", ">MAVG 4\n", ">BAUD HIGH\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frq);
        TearDown();
        SetUp();
        make();
        wasp->frq.set(c.frq);
        wasp->thr.set(c.thr);
        wasp->mavg.set(c.mavg);
        wasp->baud_rate.set(c.baud);
        EXPECT_EQ(step(""), c.baud_text);
        EXPECT_EQ(step(""), ">LBE LITTLE\n");
        EXPECT_EQ(port.baud, c.baud == 1 ? 921600U : 115200U);
        EXPECT_EQ(step("LBE\n"), ">FMT ASCII\n");
        EXPECT_EQ(step("FMT\n"), c.frq_text);
        EXPECT_EQ(step("FRQ\n"), ">GO\n");
        EXPECT_EQ(step("GO\n"), ">AUT 0\n");
        EXPECT_EQ(step("AUT\n"), c.thr_text);
        EXPECT_EQ(step("THR\n"), c.mavg_text);
    }
}

TEST_F(WaspFixture, DistanceLinesAreMetresAboveZeroAndGoodDirectly)
{
    make();
    configure();
    struct Row {
        const char *lines;
        float expected_m; // after the update
        RangeFinder::Status status;
    };
    const Row rows[] = {
        {"1.25\n2.75\n", 2.0f, RangeFinder::Status::Good},
        {"9.5\n", 9.5f, RangeFinder::Status::Good}, // beyond MAX_CM: the sensor's own range
        {"0\n", 9.5f, RangeFinder::Status::Good},   // zero: no reading, last one stands
        // Negative, not finite, and 7.8e9 m (garbled): no readings.
        {"-1.0\n1e40\n7777777777\n", 9.5f, RangeFinder::Status::Good},
        {"0.4", 9.5f, RangeFinder::Status::Good},  // no end of line yet
        {"2\n", 0.42f, RangeFinder::Status::Good}, // "0.42" completed
    };
    for (const Row &r : rows) {
        (void)step(r.lines);
        EXPECT_NEAR(state(0).distance_m, r.expected_m, 1e-5f) << r.lines;
        EXPECT_EQ(state(0).status, r.status) << r.lines;
    }
}

TEST_F(WaspFixture, ReadingHoldsOneMeasurementPeriodThenNoData)
{
    struct Case {
        int16_t frq_hz;
        uint32_t line_every_ms;
    };
    // Measurement period 1000/FRQ ms; updates every 20 ms.
    const Case cases[] = {{20, 50}, {25, 40}, {100, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frq_hz);
        TearDown();
        SetUp();
        make();
        wasp->frq.set(c.frq_hz);
        configure();
        uint32_t t_ms = 0, next_line_ms = 0;
        for (int i = 0; i < 50; i++) {
            std::string lines;
            for (; next_line_ms <= t_ms; next_line_ms += c.line_every_ms) {
                lines += "3.00\n";
            }
            (void)step(lines);
            t_ms += 20;
            ASSERT_EQ(state(0).status, RangeFinder::Status::Good) << "update " << i;
        }
        // The sensor stops: no data once the last reading is older than
        // one measurement period plus one update period.
        const uint32_t stop_ms = uint32_t(hal_test::now_us() / 1000U);
        const uint32_t hold_ms = 1000U / uint32_t(c.frq_hz) + 20U;
        while (state(0).status == RangeFinder::Status::Good) {
            (void)step("");
            ASSERT_LT(uint32_t(hal_test::now_us() / 1000U) - stop_ms, hold_ms + 20U + 1U);
        }
        EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
        EXPECT_GT(uint32_t(hal_test::now_us() / 1000U) - state(0).last_reading_ms, hold_ms);
    }
}

TEST_F(WaspFixture, SilentSensorIsSetUpAgainFromTheBaud)
{
    make();
    configure();
    (void)step("1.0\n");
    advance_ms(500);
    EXPECT_EQ(step(""), ">BAUD LOW\n");
    EXPECT_EQ(wasp->step(), HK_RangeFinder_Wasp::Step::Baud);
}

namespace {

// A Ping message: 'B' 'R', length, id, source 1 (the sensor), destination
// 0, payload, then the 16-bit sum of every byte before it, little-endian.
std::vector<uint8_t> ping_msg(uint16_t id, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> m = {'B',
                              'R',
                              uint8_t(payload.size()),
                              uint8_t(payload.size() >> 8),
                              uint8_t(id),
                              uint8_t(id >> 8),
                              1,
                              0};
    m.insert(m.end(), payload.begin(), payload.end());
    uint32_t sum = 0;
    for (uint8_t b : m) {
        sum += b;
    }
    m.push_back(uint8_t(sum));
    m.push_back(uint8_t(sum >> 8));
    return m;
}

// distance_simple: distance mm u32 LE, confidence %.
std::vector<uint8_t> distance_simple(uint32_t mm, uint8_t confidence)
{
    return ping_msg(
        1211, {uint8_t(mm), uint8_t(mm >> 8), uint8_t(mm >> 16), uint8_t(mm >> 24), confidence});
}

class PingFixture : public RangeFinderFixture {
protected:
    void SetUp() override
    {
        RangeFinderFixture::SetUp();
        ASSERT_NE(make_serial(23), nullptr);
    }
};

} // namespace

TEST_F(PingFixture, AsksForTheDistanceStreamUntilItComes)
{
    // set_ping_interval (1004 = 0x03EC) 50 ms, then general_request (1400
    // = 0x0578) for 1211 (0x04BB); from us (0) to the sensor (1). Sums:
    // 0x42+0x52+2+0xEC+3+1+0x32 = 0x1B8 and 0x42+0x52+2+0x78+5+1+0xBB+4 = 0x1D3.
    const std::vector<uint8_t> request = {'B', 'R', 2, 0, 0xEC, 0x03, 0, 1, 50,   0,    0xB8, 0x01,
                                          'B', 'R', 2, 0, 0x78, 0x05, 0, 1, 0xBB, 0x04, 0xD3, 0x01};
    rf->update();
    EXPECT_EQ(port.tx, request);
    port.tx.clear();
    advance_ms(1000);
    rf->update();
    EXPECT_TRUE(port.tx.empty()); // not before the read timeout has passed
    advance_ms(1);
    rf->update();
    EXPECT_EQ(port.tx, request);
    port.tx.clear();
    feed(distance_simple(1500, 90));
    advance_ms(1100);
    feed(distance_simple(1500, 90)); // streaming: nothing more is asked
    EXPECT_TRUE(port.tx.empty());
}

TEST_F(PingFixture, DistanceMessagesAreAveragedWithTheirConfidence)
{
    struct Row {
        std::vector<uint8_t> bytes;
        float expected_m;
        RangeFinder::Status status;
        int8_t quality;
    };
    std::vector<uint8_t> bad_sum = distance_simple(2000, 50);
    bad_sum.back() ^= 0x01;
    const std::vector<uint8_t> two = cat({distance_simple(1000, 80), distance_simple(3009, 60)});
    const Row rows[] = {
        {distance_simple(1234, 87), 1.23f, RangeFinder::Status::Good, 87}, // whole cm
        {two, 2.00f, RangeFinder::Status::Good, 60},                       // mean of 100 and 300 cm
        {bad_sum, 2.00f, RangeFinder::Status::Good, 60},
        {ping_msg(1300, {0xAA, 0xBB}), 2.00f, RangeFinder::Status::Good, 60}, // other message
        {cat({{'B', 0x00, 'R', 'B'}, distance_simple(5000, 70)}), 5.00f, RangeFinder::Status::Good,
         70}, // junk before
        {distance_simple(150, 99), 0.15f, RangeFinder::Status::OutOfRangeLow, -1},
        {distance_simple(80000, 99), 80.0f, RangeFinder::Status::OutOfRangeHigh, -1},
    };
    for (const Row &r : rows) {
        feed(r.bytes);
        EXPECT_NEAR(state(0).distance_m, r.expected_m, 1e-4f);
        EXPECT_EQ(state(0).status, r.status);
        EXPECT_EQ(state(0).signal_quality_pct, r.quality);
    }
}

TEST_F(PingFixture, MessageSplitAcrossUpdatesIsRead)
{
    const std::vector<uint8_t> m = distance_simple(4321, 77);
    for (size_t i = 0; i + 1 < m.size(); i++) {
        feed(std::vector<uint8_t>{m[i]});
    }
    EXPECT_NE(state(0).status, RangeFinder::Status::Good);
    feed(std::vector<uint8_t>{m.back()});
    EXPECT_NEAR(state(0).distance_m, 4.32f, 1e-4f);
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    EXPECT_EQ(state(0).signal_quality_pct, 77);
}

TEST_F(PingFixture, ShortDistancePayloadIsNotADistance)
{
    feed(ping_msg(1211, {0x10, 0x27, 0, 0})); // 10000 mm but no confidence byte
    EXPECT_NE(state(0).status, RangeFinder::Status::Good);
    EXPECT_EQ(state(0).distance_m, 0.0f);
}
