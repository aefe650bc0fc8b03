// The pulse-width sensor and the HC-SR04, fed edges through the test
// GPIO's interrupt handler: widths in µs, distances worked out from the
// sensors' scales (1 µs per mm; 58 µs per cm of range).

#include "tests/sensors/rangefinder/RangeFinderFixture.hpp"

using namespace rangefinder_test;

namespace {

class PulseFixture : public RangeFinderFixture {
protected:
    uint32_t t_us = 10000000;
    // One pulse of width_us on the attached pin.
    void pulse(uint32_t width_us)
    {
        auto &h = hal_test::drivers().gpio.handler;
        ASSERT_TRUE(bool(h));
        h(54, true, t_us);
        h(54, false, t_us + width_us);
        t_us += width_us + 1000;
    }
    void make(int8_t type, int8_t pin, int8_t stop_pin)
    {
        params(0).type.set(type);
        params(0).pin.set(pin);
        params(0).stop_pin.set(stop_pin);
        rf->init(ROTATION_PITCH_270);
    }
};

} // namespace

TEST_F(PulseFixture, PwmWidthIsMillimetresTimesScalingPlusOffset)
{
    params(0).offset.set(10.0f); // cm
    make(5, 54, -1);
    ASSERT_NE(rf->get_backend(0), nullptr);
    EXPECT_FLOAT_EQ(params(0).scaling.get(), 1.0f);
    rf->update(); // attaches to the pin
    pulse(1000);
    pulse(2000);
    rf->update();
    EXPECT_NEAR(state(0).distance_m, 1.5f + 0.10f, 1e-4f);
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    advance_ms(200);
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    advance_ms(1);
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
}

TEST_F(PulseFixture, PwmWithoutPinIsRefusedAtPreArm)
{
    make(22, -1, -1);
    ASSERT_NE(rf->get_backend(0), nullptr);
    char msg[50] = {};
    EXPECT_FALSE(rf->prearm_healthy(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "RNGFND1_PIN not set");
}

TEST_F(PulseFixture, HcSr04GlitchFilterKeepsFiveThenTakesTheSixth)
{
    make(30, 54, 55);
    ASSERT_NE(rf->get_backend(0), nullptr);
    rf->update();
    struct Step {
        float echo_m;
        float expected_m;
    };
    // The first echo is compared with 0 m: 1.0 m starts as a glitch.
    const Step steps[] = {
        {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f},
        {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, // the sixth is taken
        {3.0f, 1.0f}, {3.0f, 1.0f}, {3.0f, 1.0f},
        {3.0f, 1.0f}, {3.0f, 1.0f}, {3.0f, 3.0f}, // the sixth is taken
        {3.4f, 3.4f},                             // within 0.5 m
        {1.0f, 3.4f},                             // a new glitch run
        {3.2f, 3.2f},                             // within 0.5 m: taken, the run cleared
    };
    for (const Step &s : steps) {
        advance_ms(20);
        pulse(uint32_t(s.echo_m * 100.0f * 58.0f + 0.5f));
        rf->update();
        EXPECT_NEAR(state(0).distance_m, s.expected_m, 0.005f) << s.echo_m;
    }
}

TEST_F(PulseFixture, HcSr04WithoutEchoIsNoDataNotATargetAtZero)
{
    make(30, 54, 55);
    rf->update();
    for (int i = 0; i < 7; i++) {
        advance_ms(20);
        pulse(5800);
        rf->update();
    }
    ASSERT_EQ(state(0).status, RangeFinder::Status::Good);
    advance_ms(1000); // the echo timeout itself
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::Good);
    advance_ms(1);
    rf->update();
    EXPECT_EQ(state(0).distance_m, 0.0f);
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
    char msg[50] = {};
    EXPECT_FALSE(rf->prearm_healthy(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "Rangefinder 1: No Data");
}

TEST_F(PulseFixture, HcSr04NeedsBothPins)
{
    struct Case {
        int8_t pin, stop_pin;
        bool created;
    };
    const Case cases[] = {{54, 55, true}, {-1, 55, false}, {54, -1, false}};
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        make(30, c.pin, c.stop_pin);
        EXPECT_EQ(rf->get_backend(0) != nullptr, c.created) << int(c.pin) << " " << int(c.stop_pin);
    }
}
