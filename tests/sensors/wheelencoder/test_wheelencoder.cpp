// The quadrature decoder through its edge handler: whole revolutions in
// both directions against 2*pi and 2*pi*r, rate against the edge timing,
// skipped phases and repeated levels as errors, pin handling; and the
// wheel-rate controller's restart and limit flags.
#include "sensors/wheelencoder/HK_WheelEncoder.hpp"
#include "sensors/wheelencoder/HK_WheelRateControl.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"
#include "tests/support/PinGPIO.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> *g_texts;
constexpr double PI = 3.14159265358979323846;

class Wheels : public ::testing::Test {
protected:
    static constexpr uint8_t PIN_A = 54;
    static constexpr uint8_t PIN_B = 55;

    void SetUp() override
    {
        hal_test::reset();
        saved_gpio = hal.gpio;
        HK_HAL::get_HAL_mutable().gpio = &gpio;
        g_texts = &texts;
        HK_HAL::StatusTextSink::set([](uint8_t, const char *t) { g_texts->push_back(t); });
        enc.reset(new HK_WheelEncoder());
        store.add_group("WENC", enc.get(), HK_WheelEncoder::var_info, 136);
        store.start();
    }
    void TearDown() override
    {
        store.clear();
        enc.reset();
        HK_HAL::get_HAL_mutable().gpio = saved_gpio;
        HK_HAL::StatusTextSink::set(nullptr);
    }
    void start()
    {
        enc->_type[0].set(1);
        enc->_pina[0].set(int8_t(PIN_A));
        enc->_pinb[0].set(int8_t(PIN_B));
        enc->init();
        enc->update();
        ASSERT_EQ(gpio.modes[PIN_A], HK_HAL::GPIO::INTERRUPT_BOTH);
        ASSERT_EQ(gpio.modes[PIN_B], HK_HAL::GPIO::INTERRUPT_BOTH);
    }
    // Levels (A, B) of quadrature step n: 00, 01, 11, 10 (B leads A when
    // turning forward).
    static void levels(int64_t n, bool &a, bool &b)
    {
        const int p = int(((n % 4) + 4) % 4);
        a = p == 2 || p == 3;
        b = p == 1 || p == 2;
    }
    // Moves the wheel by steps quadrature steps (negative: backward), one
    // edge each, spread evenly over ms.
    void turn(int64_t steps, uint32_t ms)
    {
        const int64_t n = std::llabs(steps);
        const int64_t dir = steps >= 0 ? 1 : -1;
        const uint64_t start_us = now_us;
        for (int64_t k = 0; k < n; k++) {
            bool a0, b0, a1, b1;
            levels(position, a0, b0);
            position += dir;
            levels(position, a1, b1);
            // Evenly spread, the last edge at the end of the interval.
            now_us = start_us + uint64_t(double(ms) * 1000.0 * double(k + 1) / double(n));
            if (a0 != a1) {
                gpio.edge(PIN_A, a1, uint32_t(now_us));
            } else {
                gpio.edge(PIN_B, b1, uint32_t(now_us));
            }
        }
        now_us = start_us + uint64_t(ms) * 1000;
        hal_test::set_time_us(now_us);
        enc->update();
    }

    HK_HAL::GPIO *saved_gpio = nullptr;
    pin_test::PinGPIO gpio;
    mainloop_test::ParamStore store;
    std::unique_ptr<HK_WheelEncoder> enc;
    std::vector<std::string> texts;
    int64_t position = 0;
    uint64_t now_us = 1000000;
};

TEST_F(Wheels, OneRevolutionEachWay)
{
    struct Case {
        int64_t steps;
        double angle;
    } cases[] = {{3200, 2 * PI}, {-3200, -2 * PI}, {800, PI / 2}, {3, 3 * 2 * PI / 3200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.steps);
        start();
        turn(c.steps, 1000);
        EXPECT_NEAR(enc->get_delta_angle(0), c.angle, 1e-5);
        EXPECT_NEAR(enc->get_distance(0), c.angle * 0.05, 1e-6);
        EXPECT_FLOAT_EQ(enc->get_signal_quality(0), 100.0f);
        EXPECT_EQ(enc->state(0).total_count, uint32_t(std::llabs(c.steps)));
        TearDown();
        SetUp();
        position = 0;
    }
}

TEST_F(Wheels, RateFromTheLastTwoReadings)
{
    // 1.5 rev/s forward, read at 50 Hz: 96 steps per 20 ms.
    start();
    turn(96, 20);
    for (int i = 0; i < 50; i++) {
        turn(96, 20);
        EXPECT_NEAR(enc->get_rate(0), 1.5 * 2 * PI, 0.01 * 1.5 * 2 * PI) << i;
    }
    turn(-96, 20);
    EXPECT_NEAR(enc->get_rate(0), -1.5 * 2 * PI, 0.01 * 1.5 * 2 * PI);
}

TEST_F(Wheels, MissedEdgesAndRepeatedLevelsAreErrors)
{
    // From phase 0 (A 0, B 0) forward the edges are B up, A up, B down,
    // A down. With B up missed: A up reads (1, 0) = phase 3, one step
    // back; B down then repeats (1, 0): an error; A down reads (0, 0) =
    // phase 0, one step forward. Four steps travelled, none counted.
    struct Case {
        const char *what;
        int missed; // index of the edge not delivered, -1 none
        int32_t distance;
        uint32_t total;
        uint32_t errors;
    } cases[] = {
        {"clean", -1, 104, 104, 0},
        {"B up missed", 0, 100, 103, 1},
        {"A up missed", 1, 100, 103, 1}, // B up +1, B down -1, A down repeats
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start();
        turn(100, 100);
        const struct {
            uint8_t pin;
            bool level;
        } edges[] = {{PIN_B, true}, {PIN_A, true}, {PIN_B, false}, {PIN_A, false}};
        for (int e = 0; e < 4; e++) {
            if (e != c.missed) {
                gpio.edge(edges[e].pin, edges[e].level, uint32_t(now_us + 10 * (e + 1)));
            }
        }
        enc->update();
        const auto &s = enc->state(0);
        EXPECT_EQ(s.distance_count, c.distance);
        EXPECT_EQ(s.total_count, c.total);
        EXPECT_EQ(s.error_count, c.errors);
        EXPECT_NEAR(enc->get_signal_quality(0), (1.0 - double(c.errors) / double(c.total)) * 100.0,
                    1e-3);
        TearDown();
        SetUp();
        position = 0;
    }
}

TEST_F(Wheels, ARepeatedLevelCountsAnErrorAndNoDistance)
{
    start();
    turn(10, 10);
    bool a, b;
    levels(position, a, b);
    gpio.edge(PIN_A, a, uint32_t(now_us + 10));
    gpio.edge(PIN_A, a, uint32_t(now_us + 20));
    enc->update();
    EXPECT_EQ(enc->state(0).distance_count, 10);
    EXPECT_EQ(enc->state(0).error_count, 2u);
    EXPECT_EQ(enc->state(0).total_count, 12u);
}

TEST_F(Wheels, PinZeroIsNeverAnEncoder)
{
    enc->_type[0].set(1);
    enc->_pina[0].set(0);
    enc->_pinb[0].set(int8_t(PIN_B));
    enc->init();
    enc->update();
    gpio.edge(0, true, 100);
    gpio.edge(PIN_B, true, 200);
    enc->update();
    EXPECT_EQ(enc->state(0).total_count, 0u);
}

TEST_F(Wheels, SecondEncoderDefaultsAndPinMessages)
{
    EXPECT_EQ(enc->_pina[1].get(), 53);
    EXPECT_EQ(enc->_pinb[1].get(), 52);
    EXPECT_EQ(enc->_pina[0].get(), -1);
    EXPECT_EQ(enc->_counts_per_revolution[0].get(), 3200);
    gpio.refuse_attach = true;
    enc->_type[1].set(1);
    enc->init();
    EXPECT_EQ(enc->num_sensors(), 2);
    EXPECT_FALSE(enc->enabled(0));
    enc->update();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "WEnc: Failed to attach to pin 53");
    EXPECT_EQ(texts[1], "WEnc: Failed to attach to pin 52");
    gpio.refuse_attach = false;
    gpio.refuse_detach = true;
    enc->_pina[1].set(50);
    enc->update();
    EXPECT_EQ(texts.back(), "WEnc: Failed to detach from pin 53");
    EXPECT_EQ(gpio.modes.count(50), 1u);
    EXPECT_FLOAT_EQ(enc->get_delta_angle(2), 0.0f);
    EXPECT_FLOAT_EQ(enc->get_rate(5), 0.0f);
}

TEST_F(Wheels, RateControlRestartsAfterSilenceAndFlagsLimits)
{
    start();
    HK_WheelRateControl wrc(*enc);
    hk_var_type type;
    EXPECT_EQ(HK_Param::find("WENC_CPR", &type), &enc->_counts_per_revolution[0]);
    EXPECT_FLOAT_EQ(wrc.get_rate_controlled_throttle(0, 50.0f, 0.02f), 0.0f); // not enabled
    wrc._enabled.set(1);
    EXPECT_FALSE(wrc.enabled(1)); // no second encoder
    ASSERT_TRUE(wrc.enabled(0));
    EXPECT_FLOAT_EQ(wrc._rate_pid0.kP(), 2.0f);
    EXPECT_FLOAT_EQ(wrc._rate_pid0.ff(), 8.0f);
    // Wheel still: the integrator grows with the error.
    for (int i = 0; i < 10; i++) {
        now_us += 20000;
        hal_test::set_time_us(now_us);
        (void)wrc.get_rate_controlled_throttle(0, 10.0f, 0.02f);
    }
    EXPECT_GT(wrc.get_pid(0).get_i(), 0.0f);
    // After 250 ms of silence the first step starts from a reset
    // integrator: exactly one step's worth (I x error x dt).
    now_us += 250000;
    hal_test::set_time_us(now_us);
    (void)wrc.get_rate_controlled_throttle(0, 10.0f, 0.02f);
    const float error = 0.1f * 12.0f;
    EXPECT_NEAR(wrc.get_pid(0).get_i(), 2.0f * error * 0.02f, 1e-3f);
    // A full request: FF 8 x 12 rad/s = 96 plus P: beyond 100.
    now_us += 20000;
    hal_test::set_time_us(now_us);
    const float out = wrc.get_rate_controlled_throttle(0, 100.0f, 0.02f);
    EXPECT_GE(out, 100.0f);
    EXPECT_TRUE(wrc.limit_upper(0));
    EXPECT_FALSE(wrc.limit_lower(0));
    now_us += 20000;
    hal_test::set_time_us(now_us);
    EXPECT_LE(wrc.get_rate_controlled_throttle(0, -100.0f, 0.02f), -100.0f);
    EXPECT_TRUE(wrc.limit_lower(0));
}

} // namespace
