// The water-speed log over NMEA 0183: sentence vectors fed character by
// character and in bursts, checksums, the per-sentence values, and the
// driver's timing through the front end.
#include "hal/Empty/Empty_UARTDriver.hpp"
#include "sensors/airspeed/HK_Airspeed_NMEA.hpp"
#include "tests/sensors/airspeed/AirspeedFixture.hpp"

#include <deque>
#include <string>

using airspeed_test::AirspeedFixture;

namespace {

// A port whose received bytes the test queues. short_reads makes read()
// find nothing once, after that many bytes, although available() counted
// them (a read racing the driver's buffer).
class QueueUART : public Empty::UARTDriver {
public:
    std::deque<uint8_t> rx;
    int fail_read_after = -1;
    void push(const std::string &s) { rx.insert(rx.end(), s.begin(), s.end()); }

protected:
    uint32_t _available() override { return uint32_t(rx.size()); }
    ssize_t _read(uint8_t *buf, uint16_t n) override
    {
        if (fail_read_after == 0) {
            fail_read_after = -1;
            return 0;
        }
        uint16_t k = 0;
        while (k < n && !rx.empty()) {
            buf[k++] = rx.front();
            rx.pop_front();
            if (fail_read_after > 0) {
                fail_read_after--;
            }
        }
        return k;
    }
};

class Nmea : public AirspeedFixture {
protected:
    QueueUART port;
    HK_Airspeed_NMEA *driver = nullptr;
    void SetUp() override
    {
        AirspeedFixture::SetUp();
        airspeed->_enable.set(1);
        p1().type.set(HK_Airspeed::TYPE_NMEA_WATER);
        driver = new HK_Airspeed_NMEA(*airspeed, 0);
        driver->set_port(&port);
        airspeed->set_driver(0, driver);
        airspeed->set_use_zero_offset(0);
    }
    // Feeds text; returns the number of good sentences it completed.
    int feed(const std::string &text)
    {
        int good = 0;
        for (char c : text) {
            good += driver->parser().decode(c) ? 1 : 0;
        }
        return good;
    }
};

TEST_F(Nmea, SentenceVectors)
{
    using S = HK_NMEAWaterParser::Sentence;
    struct Case {
        const char *text;
        int good;
        S type;
        float speed_m_s, temperature_c;
    };
    const Case CASES[] = {
        // 9.26 km/h is 5 knots: 2.572 m/s.
        {"$VWVHW,,T,,M,5.00,N,9.26,K*5C\r\n", 1, S::VHW, 2.5722224f, 0.0f},
        {"$YXMTW,18.5,C*1E\r\n", 1, S::MTW, 0.0f, 18.5f},
        {"$IIMTW,-3.25,C*3A\r\n", 1, S::MTW, 0.0f, -3.25f},
        {"$VWVHW,,T,,M,10.80,N,20.0,K*6F\r\n", 1, S::VHW, 5.555556f, 0.0f},
        {"$VWVHW,,T,,M,,N,,K*54\r\n", 1, S::VHW, 0.0f, 0.0f},               // no speed: 0
        {"$VWVHW,,T,,M,5.00,N,9.26,K*5D\r\n", 0, S::VHW, 0.0f, 0.0f},       // bad checksum
        {"$VWVHW,,T,,M,5.00,N,9.26,K*5\r\n", 0, S::VHW, 0.0f, 0.0f},        // one digit
        {"$VWVHW,,T,,M,5.00,N,9.26,K*G5\r\n", 0, S::VHW, 0.0f, 0.0f},       // not hex
        {"$VWVHW,,T,,M,5.00,N,9.26,K*5c\r\n", 1, S::VHW, 2.5722224f, 0.0f}, // lower-case hex
        // A term longer than 14 characters is cut to its first 14.
        {"$VWVHW,,T,,M,5.00,N,9.2600000000000000,K*5C\r\n", 1, S::VHW, 2.5722224f, 0.0f},
    };
    for (const Case &c : CASES) {
        EXPECT_EQ(feed(c.text), c.good) << c.text;
        if (c.good > 0) {
            EXPECT_EQ(driver->parser().sentence_type(), c.type) << c.text;
            EXPECT_NEAR(driver->parser().speed_m_s(), c.speed_m_s, 1e-5f) << c.text;
            EXPECT_NEAR(driver->parser().temperature_c(), c.temperature_c, 1e-5f) << c.text;
        }
    }
}

TEST_F(Nmea, OtherSentencesAndTalkersAreIgnored)
{
    const char *const CASES[] = {
        "$GPGGA,1,2,3*4A\r\n",                // another type
        "$vwVHW,,T,,M,5.00,N,9.26,K*5C\r\n",  // lower-case talker, same checksum
        "$1WVHW,,T,,M,5.00,N,9.26,K*3B\r\n",  // digit in the talker
        "$VWVHWX,,T,,M,5.00,N,9.26,K*04\r\n", // longer type
        "VWVHW,,T,,M,5.00,N,9.26,K*5C\r\n",   // no '$'
    };
    for (const char *text : CASES) {
        // Start from a VHW, so a type carried over would show.
        ASSERT_EQ(feed("$VWVHW,,T,,M,5.00,N,9.26,K*5C\r\n"), 1);
        EXPECT_EQ(feed(text), 0) << text;
    }
}

TEST_F(Nmea, ASentenceNeverReportsThePreviousOnesValue)
{
    // A garbled VHW, then a short VHW with a good checksum but no speed
    // term: its speed is its own (0), not the garbled sentence's.
    EXPECT_EQ(feed("$VWVHW,,T,,M,5.00,N,9.26,K*00\r\n"), 0);
    EXPECT_EQ(feed("$VWVHW*48\r\n"), 1);
    EXPECT_FLOAT_EQ(driver->parser().speed_m_s(), 0.0f);
}

TEST_F(Nmea, DriverAveragesTheReadsSpeedsAndTimesOut)
{
    port.push("$VWVHW,,T,,M,5.00,N,9.26,K*5C\r\n$VWVHW,,T,,M,10.80,N,20.0,K*6F\r\n");
    port.push("$YXMTW,18.5,C*1E\r\n$IIMTW,-3.25,C*3A\r\n");
    step(1);
    EXPECT_TRUE(airspeed->healthy(0));
    EXPECT_NEAR(airspeed->get_airspeed(0), (9.26f + 20.0f) / 2.0f * 0.2777778f, 1e-5f);
    float t = 0.0f;
    ASSERT_TRUE(airspeed->get_temperature(0, t));
    EXPECT_NEAR(t, (18.5f - 3.25f) / 2.0f, 1e-5f);
    // Nothing new: the last values stay, healthy for 2 s.
    step(19);
    EXPECT_TRUE(airspeed->healthy(0));
    EXPECT_NEAR(airspeed->get_airspeed(0), 4.0638895f, 1e-5f);
    ASSERT_TRUE(airspeed->get_temperature(0, t));
    EXPECT_NEAR(t, 7.625f, 1e-5f);
    step(1);
    EXPECT_FALSE(airspeed->healthy(0));
    EXPECT_NEAR(airspeed->get_airspeed(0), 4.0638895f, 1e-5f);
}

TEST_F(Nmea, AReadThatFindsNothingKeepsTheSpeedsBeforeIt)
{
    const std::string first = "$VWVHW,,T,,M,5.00,N,9.26,K*5C\r\n";
    port.push(first + "$VWVHW,,T,,M,10.80,N,20.0,K*6F\r\n");
    port.fail_read_after = int(first.size());
    step(1);
    EXPECT_TRUE(airspeed->healthy(0));
    EXPECT_NEAR(airspeed->get_airspeed(0), 2.5722224f, 1e-5f);
    step(1); // the rest arrives with the next read
    EXPECT_NEAR(airspeed->get_airspeed(0), 5.555556f, 1e-5f);
}

TEST_F(Nmea, SentencesSplitAcrossReadsStillCount)
{
    const std::string s = "$VWVHW,,T,,M,5.00,N,9.26,K*5C\r\n";
    for (size_t cut : {size_t(1), size_t(7), size_t(27), s.size() - 1}) {
        port.push(s.substr(0, cut));
        step(1);
        port.push(s.substr(cut));
        step(1);
        EXPECT_NEAR(airspeed->get_airspeed(0), 2.5722224f, 1e-5f) << cut;
        EXPECT_TRUE(airspeed->healthy(0)) << cut;
        port.push("$VWVHW,,T,,M,,N,,K*54\r\n"); // back to 0 between cases
        step(1);
        ASSERT_FLOAT_EQ(airspeed->get_airspeed(0), 0.0f);
    }
}

TEST_F(Nmea, InitNeedsAPortOnProtocol34)
{
    HK_Airspeed_NMEA bare(*airspeed, 0);
    EXPECT_FALSE(bare.init());
    float s = 0.0f, t = 0.0f;
    EXPECT_FALSE(bare.get_airspeed(s));
    EXPECT_FALSE(bare.get_temperature(t));
}

} // namespace
