// The serial drivers' parsers: good frames, the sensors' out-of-range
// answers, corrupted bytes and frames split across updates.

#include "tests/sensors/rangefinder/RangeFinderFixture.hpp"

#include "sensors/rangefinder/HK_RangeFinder_LightWareSerial.hpp"
#include "sensors/rangefinder/HK_RangeFinder_NMEA.hpp"

#include <cstdio>

using namespace rangefinder_test;

namespace {

// Benewake frame: 0x59 0x59, int16 LE distance cm, strength LE, byte 6
// (the TF02's signal grade), byte 7, sum of bytes 0-7.
std::vector<uint8_t> benewake(int16_t cm, uint8_t byte6 = 0x00)
{
    const uint16_t u = uint16_t(cm);
    std::vector<uint8_t> f = {0x59,  0x59, uint8_t(u & 0xFF), uint8_t(u >> 8), 0x30, 0x02,
                              byte6, 0x00};
    unsigned sum = 0;
    for (uint8_t b : f) {
        sum += b;
    }
    f.push_back(uint8_t(sum & 0xFF));
    return f;
}

// NMEA sentence with its XOR checksum over the characters between $ and *.
std::string nmea(const std::string &body)
{
    unsigned x = 0;
    for (char c : body) {
        x ^= uint8_t(c);
    }
    char tail[8];
    snprintf(tail, sizeof(tail), "*%02X\r\n", x & 0xFF);
    return "$" + body + tail;
}

// LightWare two-byte reading: high byte with bit 7 set, low 7 bits.
std::vector<uint8_t> lightware_binary(uint16_t cm)
{
    return {uint8_t(0x80 | (cm >> 7)), uint8_t(cm & 0x7F)};
}

} // namespace

TEST_F(RangeFinderFixture, BenewakeFramesPerModel)
{
    struct Case {
        int8_t type;
        std::vector<uint8_t> bytes;
        bool reading;
        float expected_m;
        RangeFinder::Status status;
    };
    const Case cases[] = {
        // TFmini: mean of the frames of one update.
        {20, cat({benewake(300), benewake(310)}), true, 3.05f, RangeFinder::Status::Good},
        // TFmini's no-target value 1200: max(1200, 700 + 100) cm.
        {20, benewake(1200), true, 12.0f, RangeFinder::Status::OutOfRangeHigh},
        // A negative distance is out of range.
        {20, benewake(-1), true, 12.0f, RangeFinder::Status::OutOfRangeHigh},
        // A valid frame wins over an out-of-range one.
        {20, cat({benewake(1200), benewake(250)}), true, 2.5f, RangeFinder::Status::Good},
        // TF02 signal byte 6 is too weak: max(2200, 800) cm.
        {19, benewake(300, 6), true, 22.0f, RangeFinder::Status::OutOfRangeHigh},
        {19, benewake(300, 7), true, 3.0f, RangeFinder::Status::Good},
        {19, benewake(2200, 7), true, 22.0f, RangeFinder::Status::OutOfRangeHigh},
        // TFmini ignores byte 6.
        {20, benewake(300, 0), true, 3.0f, RangeFinder::Status::Good},
        // TF03's no-target value.
        {27, benewake(18000), true, 180.0f, RangeFinder::Status::OutOfRangeHigh},
        {27, benewake(1200), true, 12.0f, RangeFinder::Status::OutOfRangeHigh}, // beyond MAX_CM
        // A bad checksum is dropped.
        {20,
         [] {
             auto f = benewake(300);
             f[8] ^= 1;
             return f;
         }(),
         false, 0.0f, RangeFinder::Status::NoData},
        // Garbage and a header byte without its twin before a frame.
        {20, cat({{0x00, 0x59, 0x12, 0x34}, benewake(420)}), true, 4.2f, RangeFinder::Status::Good},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        ASSERT_NE(make_serial(c.type), nullptr);
        feed(c.bytes);
        EXPECT_EQ(state(0).status, c.status) << int(c.type) << " " << c.expected_m;
        if (c.reading) {
            EXPECT_NEAR(state(0).distance_m, c.expected_m, 1e-4f) << int(c.type);
        }
    }
}

TEST_F(RangeFinderFixture, BenewakeFrameSplitAcrossUpdates)
{
    ASSERT_NE(make_serial(20), nullptr);
    const std::vector<uint8_t> f = benewake(333);
    for (size_t split = 1; split < f.size(); split++) {
        feed(std::vector<uint8_t>(f.begin(), f.begin() + long(split)));
        feed(std::vector<uint8_t>(f.begin() + long(split), f.end()));
        EXPECT_NEAR(state(0).distance_m, 3.33f, 1e-4f) << split;
        EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
        feed(benewake(100)); // a different value between the rounds
    }
}

TEST_F(RangeFinderFixture, BenewakeMaxCmRaisesTheOutOfRangeDistance)
{
    params(0).max_distance_cm.set(2000);
    ASSERT_NE(make_serial(20), nullptr);
    feed(benewake(1200));
    EXPECT_NEAR(state(0).distance_m, 21.0f, 1e-4f); // max(1200, 2000 + 100)
    EXPECT_EQ(state(0).status, RangeFinder::Status::OutOfRangeHigh);
}

TEST_F(RangeFinderFixture, LightWareSendsWakeFirstThenPollsUntilSilence)
{
    ASSERT_NE(make_serial(8), nullptr);
    rf->update();
    EXPECT_EQ(port.sent(), "www\r\n");
    port.tx.clear();
    for (int i = 0; i < 3; i++) {
        advance_ms(20);
        feed("2.50\r");
    }
    EXPECT_EQ(port.sent(), "ddd");
    EXPECT_EQ(state(0).signal_quality_pct, 100);
    // Readings stop; the wake string goes out once both are > 1000 ms old.
    port.tx.clear();
    advance_ms(1000);
    rf->update();
    EXPECT_EQ(port.sent(), "d");
    advance_ms(1);
    rf->update();
    EXPECT_EQ(port.sent(), "dwww\r\n");
}

TEST_F(RangeFinderFixture, LightWareTextReadings)
{
    struct Case {
        int16_t max_cm;
        std::string text;
        float expected_m;
        int8_t quality;
        RangeFinder::Status status;
    };
    const Case cases[] = {
        {700, "1.25\r", 1.25f, 100, RangeFinder::Status::Good},
        {700, "1.00\r3.00\r", 2.0f, 100, RangeFinder::Status::Good},
        // 130 m is a lost-signal value above MAX_CM + 99: min(max(800, 10000), 65535).
        {700, "130.00\r", 100.0f, 0, RangeFinder::Status::OutOfRangeHigh},
        // With MAX_CM 20000 the same text is a distance.
        {20000, "130.00\r", 130.0f, 100, RangeFinder::Status::Good},
        {700, "-1.00\r", 100.0f, 0, RangeFinder::Status::OutOfRangeHigh},
        // A large negative number: out of range, not a wrapped integer.
        {700, "-33333333\r", 100.0f, 0, RangeFinder::Status::OutOfRangeHigh},
        // Nine digits: a valid (if absurd) distance, far beyond MAX_CM.
        {700, "999999999\r", 999999999.0f, 100, RangeFinder::Status::OutOfRangeHigh},
        // Letters are skipped; "1e40" reads as the digits 140.
        {700, "1e40\r", 140.0f, 100, RangeFinder::Status::OutOfRangeHigh},
        // Ten characters without '\r' are thrown away.
        {700,
         "1234567890"
         "2.00\r",
         2.0f, 100, RangeFinder::Status::Good},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        params(0).max_distance_cm.set(c.max_cm);
        ASSERT_NE(make_serial(8), nullptr);
        feed(c.text);
        EXPECT_NEAR(state(0).distance_m, c.expected_m, 1e-3f) << c.text;
        EXPECT_EQ(state(0).signal_quality_pct, c.quality) << c.text;
        EXPECT_EQ(state(0).status, c.status) << c.text;
    }
}

TEST_F(RangeFinderFixture, LightWareChoosesTheProtocolThatGivesMoreThanTenReadings)
{
    ASSERT_NE(make_serial(8), nullptr);
    auto *lw = static_cast<HK_RangeFinder_LightWareSerial *>(rf->get_backend(0));
    for (int i = 0; i < 10; i++) {
        feed(lightware_binary(345));
        EXPECT_NEAR(state(0).distance_m, 3.45f, 1e-4f);
    }
    EXPECT_EQ(lw->protocol(), HK_RangeFinder_LightWareSerial::Protocol::UNKNOWN);
    feed(lightware_binary(345));
    EXPECT_EQ(lw->protocol(), HK_RangeFinder_LightWareSerial::Protocol::BINARY);
    // From now on text is not parsed.
    advance_ms(20);
    feed("1.00\r");
    EXPECT_NEAR(state(0).distance_m, 3.45f, 1e-4f);
    // A low byte without a high byte before it is no reading.
    feed(std::vector<uint8_t>{0x12});
    EXPECT_NEAR(state(0).distance_m, 3.45f, 1e-4f);
    // Two-byte lost signal 16000 cm.
    feed(lightware_binary(16000));
    EXPECT_NEAR(state(0).distance_m, 100.0f, 1e-3f);
    EXPECT_EQ(state(0).signal_quality_pct, 0);
}

TEST_F(RangeFinderFixture, MaxsonarLvScalesInchesAndAveragesLines)
{
    ASSERT_NE(make_serial(13), nullptr);
    EXPECT_NEAR(params(0).scaling.get(), 0.0254f, 1e-7f);
    feed("R100\rR120\r");
    EXPECT_NEAR(state(0).distance_m, 110.0f * 0.0254f, 1e-4f);
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    // Split line.
    feed("R05");
    feed("0\r");
    EXPECT_NEAR(state(0).distance_m, 50.0f * 0.0254f, 1e-4f);
    // Silence: no data after 500 ms, not before.
    advance_ms(500);
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    advance_ms(1);
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
}

TEST_F(RangeFinderFixture, NmeaDepthSentences)
{
    struct Case {
        std::string text;
        bool reading;
        float expected_m;
    };
    const Case cases[] = {
        {nmea("SDDBT,8.1,f,2.47,M,1.3,F"), true, 2.47f},
        {nmea("SDDPT,3.60,0.0"), true, 3.60f},
        {nmea("SDED,x,y,z,4.25"), true, 4.25f},
        {nmea("SDMTW,12.5,C"), false, 0.0f},             // temperature only
        {nmea("SDXDR,D,2.00,M,1"), false, 0.0f},         // not a depth sentence
        {nmea("sdDBT,8.1,f,2.47,M,1.3,F"), false, 0.0f}, // talker must be upper case
        {nmea("SDDPT,1e40,0.0"), false, 0.0f},           // not a finite depth
        // Finite but beyond a million km: a garbled number, no reading.
        {nmea("SDDPT,6666666666.0,0.0"), false, 0.0f},
        {nmea("SDDPT,300000000000000000000000000000000000000,0.0"), false, 0.0f},
        {nmea("SDDPT,-2.0,0.0"), false, 0.0f}, // negative depth
        {nmea("SDDPT,,0.0"), false, 0.0f},     // bottom lost: an empty depth, not 0 m
        {nmea("SDDBT,,f,,M,,F"), false, 0.0f},
        // Two sentences, the mean.
        {nmea("SDDPT,2.00,0.0") + nmea("SDDBT,0,f,4.00,M,0,F"), true, 3.0f},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        ASSERT_NE(make_serial(17), nullptr);
        feed(c.text);
        if (c.reading) {
            EXPECT_EQ(state(0).status, RangeFinder::Status::Good) << c.text;
            EXPECT_NEAR(state(0).distance_m, c.expected_m, 1e-4f) << c.text;
        } else {
            EXPECT_EQ(state(0).status, RangeFinder::Status::NoData) << c.text;
        }
    }
}

TEST_F(RangeFinderFixture, NmeaBadChecksumDropsOnlyThatSentence)
{
    ASSERT_NE(make_serial(17), nullptr);
    std::string bad = nmea("SDDPT,5.00,0.0");
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    feed(bad);
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
    feed(nmea("SDDPT,1.50,0.0"));
    EXPECT_NEAR(state(0).distance_m, 1.5f, 1e-4f);
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
}

TEST_F(RangeFinderFixture, NmeaWaterTemperatureAgesOutWithTheReadTimeout)
{
    ASSERT_NE(make_serial(17), nullptr);
    float t = 0.0f;
    EXPECT_FALSE(rf->get_temp(ROTATION_PITCH_270, t));
    feed(nmea("YXMTW,17.5,C"));
    ASSERT_TRUE(rf->get_temp(ROTATION_PITCH_270, t));
    EXPECT_NEAR(t, 17.5f, 1e-4f);
    advance_ms(3000);
    EXPECT_TRUE(rf->get_temp(ROTATION_PITCH_270, t));
    advance_ms(1);
    EXPECT_FALSE(rf->get_temp(ROTATION_PITCH_270, t));
}

TEST_F(RangeFinderFixture, SerialDriverReadsAtMostABoundedNumberOfBytesPerUpdate)
{
    ASSERT_NE(make_serial(20), nullptr);
    port.queue(std::vector<uint8_t>(10000, 0x00));
    rf->update();
    EXPECT_EQ(port.rx.size(), size_t(10000 - HK_RangeFinder_Backend_Serial::MAX_BYTES_PER_UPDATE));
}
