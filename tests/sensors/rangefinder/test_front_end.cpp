// The front end: creation from TYPE and the port order, classification of
// readings against the limits, run-time TYPE 0, queries by orientation, the
// pre-arm texts and the centimetre conversion that feeds the log and the
// link.

#include "tests/sensors/rangefinder/RangeFinderFixture.hpp"

#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

#include <cmath>
#include <limits>

using namespace rangefinder_test;

namespace {

// A Benewake TFmini frame (0x59 0x59, int16 LE cm, strength, 2 bytes, sum8).
std::vector<uint8_t> tfmini(int16_t cm)
{
    // The cast to uint16_t comes before the shift so that a negative distance splits into its
    // two's complement bytes. 300 cm is 0x012C and goes out as 0x2C, 0x01.
    std::vector<uint8_t> f = {0x59, 0x59, uint8_t(uint16_t(cm) & 0xFF), uint8_t(uint16_t(cm) >> 8),
                              0x20, 0x01, 0x00, 0x00};
    unsigned sum = 0;
    // The sum takes in the eight bytes present so far, both header bytes included, and is appended
    // afterwards. For 300 cm they add up to 256, so the checksum byte is 0x00.
    for (uint8_t b : f) {
        sum += b;
    }
    f.push_back(uint8_t(sum & 0xFF));
    return f;
}

} // namespace

// One driver takes the six frames in turn. The distance is checked for the out-of-range frames
// too, because it is stored whatever the status: 701 cm reads as 7.01 m.
TEST_F(RangeFinderFixture, ReadingsAreClassifiedAgainstTheLimitsInclusive)
{
    struct Case {
        int16_t cm;
        RangeFinder::Status expected;
    };
    // MIN_CM 20 and MAX_CM 700 (the defaults).
    const Case cases[] = {
        {700, RangeFinder::Status::Good},          // exactly the maximum
        {701, RangeFinder::Status::OutOfRangeHigh}, // one past it
        {20, RangeFinder::Status::Good},           // exactly the minimum
        {19, RangeFinder::Status::OutOfRangeLow},  // one below
        {0, RangeFinder::Status::OutOfRangeLow},
        {350, RangeFinder::Status::Good},
    };
    ASSERT_NE(make_serial(20), nullptr);
    for (const Case &c : cases) {
        feed(tfmini(c.cm));
        EXPECT_EQ(state(0).status, c.expected) << c.cm;
        EXPECT_NEAR(state(0).distance_m, float(c.cm) * 0.01f, 1e-4f) << c.cm;
        advance_ms(20);
    }
}

// The test does not advance the clock, so the count follows frames and not time. A frame of 5 cm,
// below the minimum of 20, takes the count straight to 0 instead of one step down.
TEST_F(RangeFinderFixture, ValidCountSaturatesAtTenAndResetsOnOutOfRange)
{
    ASSERT_NE(make_serial(20), nullptr);
    for (int i = 1; i <= 11; i++) {
        feed(tfmini(300));
        EXPECT_EQ(state(0).range_valid_count, i < 10 ? i : 10) << i;
    }
    feed(tfmini(5));
    EXPECT_EQ(state(0).range_valid_count, 0);
    feed(tfmini(300));
    EXPECT_EQ(state(0).range_valid_count, 1);
}

TEST_F(RangeFinderFixture, SilenceBeyondTheReadTimeoutIsNoData)
{
    ASSERT_NE(make_serial(20), nullptr);
    EXPECT_EQ(state(0).status, RangeFinder::Status::NotConnected);
    feed(tfmini(300));
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    advance_ms(200); // the timeout itself: still good
    // The age of a reading is judged inside update(), so an update without new bytes has to follow
    // the clock step. At 200 ms the reading holds and at 201 ms it has expired.
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    advance_ms(1);
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
}

// Instance 1 is left unused. Ports are dealt by counting serial sensors, not by index, so instance
// 2 gets the second rangefinder port. num_sensors() is still 3, since the gap counts.
TEST_F(RangeFinderFixture, SerialTypesTakeTheRangefinderPortsInInstanceOrder)
{
    serial->state(1).protocol.set(9);
    serial->state(2).protocol.set(9);
    params(2).type.set(20);
    params(0).type.set(20);
    rf->init(ROTATION_NONE);
    auto *first = static_cast<HK_RangeFinder_Backend_Serial *>(rf->get_backend(0));
    auto *third = static_cast<HK_RangeFinder_Backend_Serial *>(rf->get_backend(2));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(first->uart(), hal.serial(1));
    EXPECT_EQ(third->uart(), hal.serial(2));
    EXPECT_EQ(rf->num_sensors(), 3);
}

TEST_F(RangeFinderFixture, SerialTypeWithoutAFreePortIsNotDetected)
{
    serial->state(1).protocol.set(9);
    params(0).type.set(20);
    params(1).type.set(19);
    rf->init(ROTATION_NONE);
    EXPECT_NE(rf->get_backend(0), nullptr);
    EXPECT_EQ(rf->get_backend(1), nullptr);
    // Instance 0 needs a port with a good frame to pass the check. Otherwise the text would name
    // it as the first failure and say nothing about instance 1.
    static_cast<HK_RangeFinder_Backend_Serial *>(rf->get_backend(0))->attach_uart(&port, 115200);
    feed(tfmini(300));
    char msg[50] = {};
    EXPECT_FALSE(rf->prearm_healthy(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "Rangefinder 2: Not Detected");
}

TEST_F(RangeFinderFixture, PreArmTextsNameTheFirstFailingInstance)
{
    struct Case {
        uint8_t instance;
        int8_t type;
        int8_t pin;
        const char *expected;
    };
    const Case cases[] = {
        {0, 20, -1, "Rangefinder 1: Not Detected"}, // no rangefinder port
        {9, 20, -1, "Rangefinder A: Not Detected"}, // instance 10 prints as hex
        {0, 1, -1, "Rangefinder 1: Not Detected"},  // analog without pin: no backend
        {0, 10, -1, "Rangefinder 1: Not Connected"}, // MAVLink before any update
        {4, 10, -1, "Rangefinder 5: Not Connected"},
    };
    for (const Case &c : cases) {
        // Rebuilding the fixture keeps the types set by one case out of the next. Without it
        // instance 0 would still fail first when instance 9 is tried.
        TearDown();
        SetUp();
        params(c.instance).type.set(c.type);
        params(c.instance).pin.set(c.pin);
        rf->init(ROTATION_NONE);
        char msg[50] = {};
        EXPECT_FALSE(rf->prearm_healthy(msg, sizeof(msg))) << c.expected;
        EXPECT_STREQ(msg, c.expected);
    }
}

TEST_F(RangeFinderFixture, PreArmNoDataAfterTheSensorFallsSilentAndPassesWhileGood)
{
    ASSERT_NE(make_serial(20), nullptr);
    char msg[50] = {};
    feed(tfmini(300));
    EXPECT_TRUE(rf->prearm_healthy(msg, sizeof(msg)));
    feed(tfmini(5)); // out of range low still has data
    EXPECT_TRUE(rf->prearm_healthy(msg, sizeof(msg)));
    advance_ms(201);
    rf->update();
    EXPECT_FALSE(rf->prearm_healthy(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "Rangefinder 1: No Data");
}

TEST_F(RangeFinderFixture, TypeClearedAtRunTimeReadsNotConnectedAndStopsUpdates)
{
    ASSERT_NE(make_serial(20), nullptr);
    feed(tfmini(300));
    ASSERT_EQ(state(0).status, RangeFinder::Status::Good);
    // The driver exists and has a good reading when the type changes. The 400 cm frame would give
    // 4.0 m if it were parsed; the old 3.0 m stays, so a reader has to look at the status before
    // the distance.
    params(0).type.set(0);
    feed(tfmini(400));
    EXPECT_EQ(state(0).status, RangeFinder::Status::NotConnected);
    EXPECT_NEAR(state(0).distance_m, 3.0f, 1e-4f); // the driver did not run
    EXPECT_EQ(rf->get_backend(0), nullptr);
    char msg[50] = {};
    EXPECT_TRUE(rf->prearm_healthy(msg, sizeof(msg))); // TYPE 0 is not checked
}

TEST_F(RangeFinderFixture, FindInstancePrefersAGoodSensorOfThatOrientation)
{
    serial->state(1).protocol.set(9);
    serial->state(2).protocol.set(9);
    params(0).type.set(20);
    params(1).type.set(20);
    rf->init(ROTATION_PITCH_270);
    FakePort second;
    static_cast<HK_RangeFinder_Backend_Serial *>(rf->get_backend(0))->attach_uart(&port, 115200);
    static_cast<HK_RangeFinder_Backend_Serial *>(rf->get_backend(1))->attach_uart(&second, 115200);
    // Both frames are queued before a single update, so the choice is made between two fresh
    // readings: 5 cm is too low on the first sensor and 250 cm is good on the second.
    second.queue(tfmini(250));
    port.queue(tfmini(5)); // the first is out of range low
    rf->update();
    EXPECT_EQ(rf->find_instance(ROTATION_PITCH_270), rf->get_backend(1));
    EXPECT_NEAR(rf->distance_orient(ROTATION_PITCH_270), 2.5f, 1e-4f);
    EXPECT_EQ(rf->distance_cm_orient(ROTATION_PITCH_270), 250);
    // With no sensor of that orientation the distance is 0, which a real reading could also give.
    // The status is what tells the two apart.
    EXPECT_EQ(rf->find_instance(ROTATION_NONE), nullptr);
    EXPECT_EQ(rf->distance_cm_orient(ROTATION_NONE), 0);
    EXPECT_EQ(rf->status_orient(ROTATION_NONE), RangeFinder::Status::NotConnected);
    // Neither good: the first of that orientation.
    second.queue(tfmini(5));
    rf->update();
    EXPECT_EQ(rf->find_instance(ROTATION_PITCH_270), rf->get_backend(0));
}

TEST_F(RangeFinderFixture, OrientDefaultIsTheVehiclesUnlessStored)
{
    // The value is loaded before init(), which hands its argument to the instances as their
    // default orientation. A default must not replace what was stored.
    store->load(params(3).orientation, int8_t(ROTATION_PITCH_270));
    rf->init(ROTATION_NONE);
    EXPECT_EQ(params(0).orientation.get(), int8_t(ROTATION_NONE));
    EXPECT_EQ(params(3).orientation.get(), int8_t(ROTATION_PITCH_270));
}

// Casting a float beyond the uint16_t range is undefined in C++, so the limits have to act before
// the cast. A million metres is 100000000 cm, which would wrap to a believable 57600. NaN compares
// false with every limit and still has to come out as 0.
TEST(RangeFinderCentimetres, ConversionTruncatesAndSaturates)
{
    struct Case {
        float m;
        uint16_t expected;
    };
    const Case cases[] = {
        {0.0f, 0},
        {2.509f, 250},        // truncated, not rounded
        {-1.0f, 0},           // negative
        {655.34f, 65534},
        {655.36f, 65535},     // one past the largest
        {1.0e6f, 65535},      // would wrap modulo 65536
        {std::numeric_limits<float>::infinity(), 65535},
        {-std::numeric_limits<float>::infinity(), 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(RangeFinder::distance_m_to_cm(c.m), c.expected) << c.m;
    }
}
