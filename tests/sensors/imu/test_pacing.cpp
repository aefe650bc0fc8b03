// The main loop's pacing by the inertial front end: the loop period, what
// an overrun does to the phase, and how long a silent sensor is waited for.
#include "tests/sensors/imu/InsFixture.hpp"

#include <cmath>

using ins_test::InsFixture;

namespace {

class Pacing : public InsFixture {
protected:
    // The times wait_for_sample() returned in n loops after a first one.
    std::vector<uint64_t> returns(unsigned n, uint32_t work_us = 0)
    {
        std::vector<uint64_t> t;
        loop(work_us);
        for (unsigned i = 0; i < n; i++) {
            ins->wait_for_sample();
            t.push_back(hal_test::now_us());
            ins->update();
            sched.advance_us(work_us);
        }
        return t;
    }
};

} // namespace

TEST_F(Pacing, TheLoopPeriodIsOneOverTheLoopRate)
{
    const struct {
        uint16_t loop_hz;
        double period_us;
    } CASES[] = {{50, 20000.0}, {400, 2500.0}, {300, 3333.0}};
    for (const auto &c : CASES) {
        TearDown();
        SetUp();
        add_chip(1000, 0x100);
        start(c.loop_hz);
        // 10 s of loops with 30 % of each period spent in tasks.
        const unsigned n = unsigned(10.0 * 1e6 / c.period_us);
        const std::vector<uint64_t> t = returns(n, uint32_t(c.period_us * 0.3));
        const double mean = double(t.back() - t.front()) / double(t.size() - 1);
        EXPECT_NEAR(mean, c.period_us, 1.0) << c.loop_hz;
        EXPECT_NEAR(ins->get_delta_time(), c.period_us * 1e-6, 150e-6) << c.loop_hz;
    }
}

TEST_F(Pacing, AnOverrunBelowAnEighthKeepsThePhaseAboveItRestarts)
{
    constexpr uint32_t PERIOD = 20000;
    const struct {
        uint32_t late_us;
        bool keeps_phase;
    } CASES[] = {
        {1000, true},  // 1/20 of a period
        {2400, true},  // just under an eighth (2500)
        {2600, false}, // just over
        {7000, false},
    };
    for (const auto &c : CASES) {
        TearDown();
        SetUp();
        add_chip(1000, 0x100);
        start(50);
        const std::vector<uint64_t> before = returns(5);
        const uint64_t phase0 = before.back() % PERIOD;
        // One loop whose tasks take a period plus late_us.
        ins->wait_for_sample();
        ins->update();
        sched.advance_us(PERIOD + c.late_us);
        const std::vector<uint64_t> after = returns(5);
        const uint64_t phase1 = after.back() % PERIOD;
        const uint64_t shift = (phase1 + PERIOD - phase0) % PERIOD;
        if (c.keeps_phase) {
            EXPECT_LT(std::min(shift, PERIOD - shift), 300u) << c.late_us;
        } else {
            EXPECT_NEAR(double(shift), double(c.late_us), 300.0) << c.late_us;
        }
    }
}

TEST_F(Pacing, ASensorThatFallsSilentIsWaitedForAThirdOfAPeriodOnce)
{
    const struct {
        uint16_t loop_hz;
        uint32_t polls; // (1e6 / rate) / 300, in 100 µs steps
    } CASES[] = {{50, 66}, {400, 8}};
    for (const auto &c : CASES) {
        TearDown();
        SetUp();
        add_chip(1000, 0x100);
        ins_test::FakeBackend &second = add_chip(1000, 0x200);
        start(c.loop_hz);
        for (int i = 0; i < 10; i++) {
            loop(); // the first waits for the chips' first samples
        }
        const uint32_t warm = sched.polls;
        for (int i = 0; i < 10; i++) {
            loop();
        }
        EXPECT_EQ(sched.polls - warm, 0u) << "data are there at each period";
        second.silent = true;
        loop();
        EXPECT_EQ(sched.polls - warm, c.polls) << c.loop_hz;
        for (int i = 0; i < 10; i++) {
            loop();
        }
        EXPECT_EQ(sched.polls - warm, c.polls) << "no longer waited for";
        EXPECT_FALSE(ins->get_gyro_health(1));
        EXPECT_TRUE(ins->get_gyro_health(0));
    }
}

TEST_F(Pacing, AnUnusedSecondImuIsNeverWaitedForNorPrimaryButPublished)
{
    ins_test::FakeBackend &first = add_chip(1000, 0x100);
    ins_test::FakeBackend &second = add_chip(1000, 0x200);
    second.gyro_rad_s = Vector3f(0.0f, 0.0f, 0.5f);
    ins->_use[1].set(0);
    start(50);
    for (int i = 0; i < 10; i++) {
        loop();
    }
    EXPECT_NEAR(ins->get_gyro(1).z, 0.5f, 1e-3f) << "still published";
    EXPECT_TRUE(ins->get_gyro_health(1));
    EXPECT_FALSE(ins->use_gyro(1));
    first.silent = true;
    const uint32_t polls = sched.polls;
    // Instance 0 falls silent: instance 1 is not a candidate, the primary
    // stays, and instance 1 alone does not end the wait early.
    loop();
    EXPECT_EQ(sched.polls - polls, 66u);
    for (int i = 0; i < 5; i++) {
        loop();
    }
    EXPECT_EQ(ins->get_primary_gyro(), 0);
    EXPECT_EQ(ins->get_primary_accel(), 0);
}

TEST_F(Pacing, ErrorsAfterStartUpMakeASensorUnhealthyAndMoveThePrimary)
{
    ins_test::FakeBackend &first = add_chip(1000, 0x100);
    add_chip(1000, 0x200);
    start(50);
    first.fault(); // during start-up: part of the reference
    for (int i = 0; i < 60; i++) {
        loop();
    }
    EXPECT_TRUE(ins->get_gyro_health(0)) << "start-up errors do not count";
    EXPECT_EQ(ins->get_primary_gyro(), 0);
    // 2 s after the first update the reference is fixed.
    for (int i = 0; i < 100; i++) {
        loop();
    }
    first.fault();
    loop();
    EXPECT_FALSE(ins->get_gyro_health(0));
    EXPECT_FALSE(ins->get_accel_health(0));
    EXPECT_EQ(ins->get_primary_gyro(), 1);
    EXPECT_EQ(ins->get_primary_accel(), 1);
    EXPECT_TRUE(ins->get_gyro_health(1));
}
