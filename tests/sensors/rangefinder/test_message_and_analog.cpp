// The message-fed sensor (DISTANCE_SENSOR) and the analog transfer
// functions.

#include "tests/sensors/rangefinder/RangeFinderFixture.hpp"

#include "mavlink/HK_MAVLinkMessages.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"
#include "sensors/rangefinder/HK_RangeFinder_analog.hpp"

#include <cmath>

using namespace rangefinder_test;

namespace {

// Checks how a reading reaches state(0) by two routes. For the message-fed sensor, a test packs a
// distance message, hands it to handle_msg and then calls update(), after which distance, status
// and quality can be compared. Ageing is checked to the millisecond by stepping the clock with
// advance_ms. The analog transfer functions are called directly with known parameters, and one
// further test runs the front end with no voltage source.
mavlink_message_t distance_sensor(uint16_t cm, uint16_t min_cm, uint16_t max_cm, uint8_t orient,
                                  uint8_t type = 1, uint8_t quality = 0)
{
    mavlink_distance_sensor_t p{};
    p.current_distance = cm;
    p.min_distance = min_cm;
    p.max_distance = max_cm;
    p.orientation = orient;
    p.type = type;
    p.signal_quality = quality;
    mavlink_message_t msg{};
    (void)mavlink_msg_distance_sensor_encode(1, 197, &msg, &p);
    return msg;
}

class MavlinkFixture : public RangeFinderFixture {
protected:
    // The stored orientation has to win over the ROTATION_NONE passed to init: with 25 stored, the
    // tests expect messages of orientation 25 to be used and those of orientation 0 to be ignored.
    void make(uint8_t orient = 25)
    {
        params(0).type.set(10);
        store->load(params(0).orientation, int8_t(orient));
        rf->init(ROTATION_NONE);
    }
};

} // namespace

TEST_F(MavlinkFixture, ReadingWithinTheSendersRange)
{
    make();
    rf->handle_msg(distance_sensor(250, 20, 700, 25, 3, 80));
    rf->update();
    EXPECT_NEAR(state(0).distance_m, 2.5f, 1e-4f);
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    EXPECT_EQ(state(0).signal_quality_pct, 80);
    EXPECT_EQ(rf->get_backend(0)->get_mav_distance_sensor_type(), 3);
}

TEST_F(MavlinkFixture, SendersRangeNarrowsTheLimits)
{
    struct Case {
        uint16_t cm, min_cm, max_cm;
        RangeFinder::Status expected;
    };
    // The tighter limit of each pair decides. With MAX_CM at 700, a sender's maximum of 200 makes
    // 250 cm too far, while a sender's 5000 leaves 700 in force, so 750 cm is too far.
    const Case cases[] = {
        {250, 20, 700, RangeFinder::Status::Good},
        {250, 20, 200, RangeFinder::Status::OutOfRangeHigh}, // sender's maximum below MAX_CM
        {250, 20, 5000, RangeFinder::Status::Good},          // MAX_CM still applies
        {750, 20, 5000, RangeFinder::Status::OutOfRangeHigh},
        {30, 40, 700, RangeFinder::Status::OutOfRangeLow},   // sender's minimum above MIN_CM
        {15, 10, 700, RangeFinder::Status::OutOfRangeLow},   // MIN_CM still applies
        {250, 10, 0, RangeFinder::Status::OutOfRangeHigh},   // maximum 0 states the range
        {250, 0, 0, RangeFinder::Status::Good},              // no range sent: own limits
    };
    for (const Case &c : cases) {
        // A fresh fixture per row keeps the previous row's reading and sender limits from deciding
        // this one.
        TearDown();
        SetUp();
        make();
        rf->handle_msg(distance_sensor(c.cm, c.min_cm, c.max_cm, 25));
        rf->update();
        EXPECT_EQ(state(0).status, c.expected) << c.cm << " " << c.min_cm << " " << c.max_cm;
    }
}

TEST_F(MavlinkFixture, QualityZeroIsUnknownAndOneIsWorst)
{
    struct Case {
        uint8_t sent;
        int8_t expected;
    };
    // A sent 0 becomes -1 and a sent 1 becomes 0; 2 and 100 pass through unchanged. The rows share
    // one sensor, so each message must also replace the quality left by the one before.
    const Case cases[] = {{0, -1}, {1, 0}, {2, 2}, {100, 100}};
    make();
    for (const Case &c : cases) {
        rf->handle_msg(distance_sensor(250, 20, 700, 25, 0, c.sent));
        rf->update();
        EXPECT_EQ(state(0).signal_quality_pct, c.expected) << int(c.sent);
    }
}

TEST_F(MavlinkFixture, OtherOrientationsNeverRefreshAndTheReadingAgesOut)
{
    make();
    rf->handle_msg(distance_sensor(250, 20, 700, 25, 0, 50));
    rf->update();
    ASSERT_EQ(state(0).status, RangeFinder::Status::Good);
    // 25 rounds of 20 ms end exactly 500 ms after the accepted message, when it must still count.
    // The ignored messages carry 300 cm, so a distance that stays at 2.5 m shows that their value
    // is not taken.
    for (int i = 0; i < 25; i++) {
        advance_ms(20);
        rf->handle_msg(distance_sensor(300, 20, 700, 0));
        rf->update();
        EXPECT_NEAR(state(0).distance_m, 2.5f, 1e-4f) << i;
    }
    advance_ms(1); // 501 ms after the last accepted message
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
    EXPECT_EQ(state(0).distance_m, 0.0f);
    EXPECT_EQ(state(0).signal_quality_pct, -1);
    char msg[50] = {};
    EXPECT_FALSE(rf->prearm_healthy(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "Rangefinder 1: No Data");
}

TEST_F(MavlinkFixture, NoMessageYetIsNoData)
{
    make();
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
    // With no message there is no sender's type to pass on, so the backend answers 4 by itself.
    EXPECT_EQ(rf->get_backend(0)->get_mav_distance_sensor_type(), 4);
}

TEST_F(RangeFinderFixture, AnalogTransferFunctions)
{
    struct Case {
        int8_t function;
        float scaling, offset, volts;
        float expected_m;
    };
    // The rows follow (V - offset) * scaling for 0, (offset - V) * scaling for 1 and scaling / (V
    // - offset) for 2. At 0.1001 V the last gives 1.5 / 0.0001 = 15000 m, hence the cap at 7 m.
    const Case cases[] = {
        {0, 3.0f, 0.0f, 1.0f, 3.0f},   // linear
        {0, 3.0f, 0.5f, 1.5f, 3.0f},   // linear with offset
        {0, 3.0f, 0.5f, 0.2f, 0.0f},   // below the offset: negative reads 0
        {1, 2.0f, 3.0f, 1.0f, 4.0f},   // inverted
        {1, 2.0f, 3.0f, 3.5f, 0.0f},   // inverted past the offset
        {2, 1.5f, 0.1f, 0.6f, 3.0f},   // hyperbolic 1.5 / 0.5
        {2, 1.5f, 0.1f, 0.1f, 0.0f},   // V = OFFSET
        {2, 1.5f, 0.1f, 0.05f, 0.0f},  // V below OFFSET
        {2, 1.5f, 0.1f, 0.1001f, 7.0f}, // limited to MAX_CM
        {3, 1.5f, 0.1f, 1.0f, 0.0f},   // unknown function
    };
    params(0).pin.set(11);
    // The backend is built straight on the fixture's state and parameters, without init. The loop
    // changes the parameters after construction, so the conversion must read them at call time.
    HK_RangeFinder_analog a(const_cast<RangeFinder::RangeFinder_State &>(state(0)), params(0));
    for (const Case &c : cases) {
        params(0).function.set(c.function);
        params(0).scaling.set(c.scaling);
        params(0).offset.set(c.offset);
        EXPECT_NEAR(a.distance_for_voltage(c.volts), c.expected_m, 1e-4f)
            << int(c.function) << " " << c.volts;
    }
}

TEST_F(RangeFinderFixture, AnalogWithoutASourceReadsZeroVolts)
{
    params(0).type.set(1);
    params(0).pin.set(11);
    rf->init(ROTATION_PITCH_270);
    rf->update();
    EXPECT_EQ(state(0).voltage_mv, 0);
    EXPECT_EQ(state(0).distance_m, 0.0f);
    // A missing source still yields a reading: 0 mV becomes 0 m, which is below the minimum, so
    // the status is too low and not NoData.
    EXPECT_EQ(state(0).status, RangeFinder::Status::OutOfRangeLow);
}
