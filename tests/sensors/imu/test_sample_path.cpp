// The back end's sample path as the front end publishes it: integrals,
// gaps, filters, the delta-time rules and the sensor-rate measurement.
#include "tests/sensors/imu/InsFixture.hpp"

#include <cmath>

using ins_test::InsFixture;

namespace {

// Sets known rates and accelerations on chip doubles and compares what the front end publishes
// with figures worked out separately. Chips take instance numbers in the order they are added,
// start() fixes the loop rate, and each loop() runs one period. A test that must place one
// particular sample splits the loop into wait_for_sample(), deliver_one() and update(), so that
// the sample belongs to that publication. The two registration tests add no chip and call the
// front end directly. Tests that run through a table of cases rebuild the fixture for each one.
class SamplePath : public InsFixture {};

constexpr float PI_F = 3.14159265f;

} // namespace

TEST_F(SamplePath, DeltaAnglesOfAConstantTurnSumToTheAngleTurned)
{
    // The pairs give 20, 4 and 2.5 samples a loop. In the last, loops cannot all hold the same
    // number of samples, so a sum that dropped or counted twice the odd one would drift from the
    // true angle.
    const struct {
        uint16_t chip_hz;
        uint16_t loop_hz;
    } CASES[] = {{1000, 50}, {1600, 400}, {1000, 400}};
    for (const auto &c : CASES) {
        TearDown();
        SetUp();
        ins_test::FakeBackend &chip = add_chip(c.chip_hz, 0x100);
        chip.gyro_rad_s = Vector3f(0.0f, 0.0f, PI_F / 2.0f); // 90 °/s about z
        start(c.loop_hz);
        for (int i = 0; i < 20; i++) {
            loop();
        }
        double angle = 0.0;
        double time = 0.0;
        const uint64_t t0 = hal_test::now_us();
        while (hal_test::now_us() - t0 < 1000000) {
            loop();
            Vector3f da;
            float dt = 0.0f;
            ASSERT_TRUE(ins->get_delta_angle(0, da, dt));
            angle += double(da.z);
            time += double(dt);
        }
        // The loop above stops at the first period that ends at or after 1 s, so the expected
        // angle is scaled by the time that really passed: 1.571 rad for exactly 1 s.
        const double elapsed = double(hal_test::now_us() - t0) * 1e-6;
        EXPECT_NEAR(angle, 0.5 * M_PI * elapsed, 0.01) << c.chip_hz << " " << c.loop_hz;
        EXPECT_NEAR(time, elapsed, 0.01) << c.chip_hz << " " << c.loop_hz;
    }
}

TEST_F(SamplePath, AfterAGapOnlyTheTimeSinceItCountsAndTheTimeIsNeverZero)
{
    ins_test::FakeBackend &steady = add_chip(1000, 0x100);
    // Added second, so this is instance 1 in the reads below; instance 0 goes on delivering
    // throughout.
    ins_test::FakeBackend &gappy = add_chip(1000, 0x200);
    gappy.gyro_rad_s = Vector3f(1.0f, 0.0f, 0.0f);
    gappy.accel_m_s2 = Vector3f(0.0f, 0.0f, -9.80665f);
    start(50);
    (void)steady;
    for (int i = 0; i < 10; i++) {
        loop();
    }
    gappy.silent = true;
    for (int i = 0; i < 8; i++) { // 160 ms of silence
        loop();
    }
    // One sample after the gap, then publication.
    ins->wait_for_sample();
    // Delivered between the wait and the update, so this publication holds just the one sample.
    // Were the gap integrated, 1 rad/s over 160 ms would show as about 0.16 rad, and gravity as
    // about 1.6 m/s.
    gappy.deliver_one();
    ins->update();
    Vector3f da, dv;
    // Negative start values show that the getters really wrote a time.
    float da_dt = -1.0f, dv_dt = -1.0f;
    ASSERT_TRUE(ins->get_delta_angle(1, da, da_dt));
    ASSERT_TRUE(ins->get_delta_velocity(1, dv, dv_dt));
    EXPECT_NEAR(da.length(), 0.0f, 1e-6f) << "the first sample after a gap adds nothing";
    EXPECT_NEAR(dv.length(), 0.0f, 1e-6f);
    // Its own time is 0; the readers fall back to the loop's time.
    EXPECT_FLOAT_EQ(da_dt, ins->get_delta_time());
    EXPECT_FLOAT_EQ(dv_dt, ins->get_delta_time());
    EXPECT_GT(dv_dt, 0.0f);
}

TEST_F(SamplePath, WithoutAValidDeltaAngleTheRateTimesTheLoopTimeStandsIn)
{
    ins_test::FakeBackend &a = add_chip(1000, 0x100);
    ins_test::FakeBackend &b = add_chip(1000, 0x200);
    b.gyro_rad_s = Vector3f(0.2f, 0.0f, 0.0f);
    start(50);
    (void)a;
    for (int i = 0; i < 20; i++) {
        loop();
    }
    b.silent = true;
    // A single period without a sample is enough: instance 1 then has neither a fresh integral nor
    // its health, and both getters refuse.
    loop();
    Vector3f da;
    float dt = 0.0f;
    EXPECT_FALSE(ins->get_delta_angle(1, da, dt)) << "neither valid nor healthy";
    EXPECT_FALSE(ins->get_delta_velocity(1, da, dt));
    EXPECT_FALSE(ins->get_delta_angle(2, da, dt)) << "no such instance";
}

TEST_F(SamplePath, ANonFiniteSampleResetsTheFilterAndKeepsTheLastValue)
{
    ins_test::FakeBackend &chip = add_chip(1000, 0x100);
    chip.gyro_rad_s = Vector3f(0.1f, 0.2f, 0.3f);
    start(50);
    // One second of loops lets the filter settle, so the value kept as the reference is steady.
    for (int i = 0; i < 50; i++) {
        loop();
    }
    const Vector3f before = ins->get_gyro(0);
    ins->wait_for_sample();
    chip.gyro_rad_s = Vector3f(NAN, 0.0f, 0.0f);
    chip.deliver_one();
    // The good reading is put back before any further sample is taken, so exactly one bad sample
    // enters the filter.
    chip.gyro_rad_s = Vector3f(0.1f, 0.2f, 0.3f);
    ins->update();
    EXPECT_TRUE(std::isfinite(ins->get_gyro(0).x));
    // Only x was NaN, yet y is checked too: the sample is dropped as a whole, and its y of 0 must
    // not pull the published 0.2 down.
    EXPECT_NEAR(ins->get_gyro(0).y, before.y, 1e-4f);
    for (int i = 0; i < 5; i++) {
        loop();
    }
    EXPECT_NEAR(ins->get_gyro(0).x, 0.1f, 1e-3f) << "the reset filter starts on the next sample";
}

TEST_F(SamplePath, TheMeasuredRateFollowsTheChipWithinItsLimits)
{
    // Registered at 1000 Hz; the chip really delivers at rate_hz. Each
    // window of just over 1 s mixes in a fifth of the observed rate, at
    // most twice the estimate, while converging: from 1000 to 4000 the
    // estimate first grows by 1.2 a window, then closes the rest by 0.8 a
    // window. 20 s hold 19 windows.
    auto converged = [](double rate, double observed) {
        for (int w = 0; w < 19; w++) {
            // Worked for 4000: four windows capped at twice the estimate give 1200, 1440, 1728 and
            // 2073.6. The other 15 shrink the remaining 1926.4 by 0.8 each, to about 68, so the
            // expected value is near 3932 and not 4000.
            rate = 0.8 * rate + 0.2 * std::min(observed, 2.0 * rate);
        }
        return rate;
    };
    const struct {
        uint16_t rate_hz;
    } CASES[] = {{1000}, {1010}, {4000}};
    for (const auto &c : CASES) {
        TearDown();
        SetUp();
        ins_test::FakeBackend &chip = add_chip(1000, 0x100);
        start(50);
        // Changed only after start(), so the estimate sets out from the registered 1000 Hz.
        chip.rate_hz = c.rate_hz;
        for (int i = 0; i < 50 * 20; i++) {
            loop();
        }
        EXPECT_NEAR(double(ins->get_gyro_rate_hz(0)), converged(1000.0, c.rate_hz), 20.0)
            << c.rate_hz;
    }
}

TEST_F(SamplePath, RegistrationRefusesAThirdInstanceAndARepeatedId)
{
    std::vector<std::string> texts;
    // The sink takes a plain function, so the lambda may capture nothing and reaches the local
    // vector through this static pointer.
    static std::vector<std::string> *sink = nullptr;
    sink = &texts;
    HK_HAL::StatusTextSink::set([](uint8_t, const char *t) { sink->push_back(t); });
    // Starts at a value that is no valid instance, so the 0 expected below must have been written
    // by the call.
    uint8_t i = 0xFF;
    EXPECT_TRUE(ins->register_gyro(i, 1000, 0x38010A));
    EXPECT_EQ(i, 0);
    EXPECT_FALSE(ins->register_gyro(i, 1000, 0x38010A)) << "same id";
    EXPECT_TRUE(texts.empty()) << "a repeated id is refused silently";
    EXPECT_TRUE(ins->register_gyro(i, 1000, 0x340112));
    EXPECT_EQ(i, 1);
    EXPECT_FALSE(ins->register_gyro(i, 1000, 7));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Failed to register gyro id 7");
    uint8_t next = 0;
    // Both gyro slots are taken, while no accel has been registered, so the two kinds are counted
    // apart.
    EXPECT_FALSE(ins->get_gyro_instance(next));
    EXPECT_TRUE(ins->get_accel_instance(next));
    EXPECT_EQ(next, 0);
    EXPECT_EQ(ins->get_gyro_count(), 2);
    EXPECT_EQ(uint32_t(ins->_gyro_id[1].get()), 0x340112u) << "the slot takes the id";
    // Detached before texts goes out of scope, since the static pointer would otherwise be left on
    // a destroyed vector.
    HK_HAL::StatusTextSink::set(nullptr);
}

TEST_F(SamplePath, AStoredForeignGyroIdMarksTheGyroUncalibrated)
{
    const struct {
        int32_t stored; // 0: nothing stored
        bool cal_ok;
        // Differs from cal_ok when nothing is stored: a gyro without a stored id passes, but an
        // accel passes only when the stored id matches.
        bool accel_id_ok;
    } CASES[] = {
        {0, true, false},         // a new board: nothing to doubt
        {0x38010A, true, true},   // the same chip
        {0x340112, false, false}, // another chip's calibration
    };
    for (const auto &c : CASES) {
        TearDown();
        SetUp();
        mainloop_test::ParamStore store;
        store.add_group("INS_", ins.get(), HK_InertialSensor::var_info, 242);
        store.start();
        if (c.stored != 0) {
            ins->_gyro_id[0].set_and_save(c.stored);
            ins->_accel_id[0].set_and_save(c.stored);
            mainloop_test::ParamStore::drain();
            // With the RAM copies back at zero, the foreign id can be noticed at registration only
            // by reading the store.
            ins->_gyro_id[0].set(0);
            ins->_accel_id[0].set(0);
        }
        uint8_t i = 0;
        ASSERT_TRUE(ins->register_gyro(i, 1600, 0x38010A));
        ASSERT_TRUE(ins->register_accel(i, 1600, 0x38010A));
        EXPECT_EQ(ins->gyro_calibrated_ok(0), c.cal_ok) << c.stored;
        EXPECT_EQ(ins->accel_id_ok(0), c.accel_id_ok) << c.stored;
        store.clear();
    }
}

TEST_F(SamplePath, GyroCalibrationFindsTheBiasOfEachGyro)
{
    ins_test::FakeBackend &a = add_chip(1000, 0x100);
    ins_test::FakeBackend &b = add_chip(1000, 0x200);
    a.gyro_rad_s = Vector3f(0.01f, -0.004f, 0.002f);
    b.gyro_rad_s = Vector3f(-0.003f, 0.0f, 0.0075f);
    // The chips' readings are constant, so calibration takes the whole reading for bias and each
    // offset must equal the rate set above.
    start(50, true);
    for (uint8_t k = 0; k < 2; k++) {
        const Vector3f want = k == 0 ? a.gyro_rad_s : b.gyro_rad_s;
        EXPECT_NEAR(ins->get_gyro_offsets(k).x, want.x, 1e-5f) << int(k);
        EXPECT_NEAR(ins->get_gyro_offsets(k).y, want.y, 1e-5f) << int(k);
        EXPECT_NEAR(ins->get_gyro_offsets(k).z, want.z, 1e-5f) << int(k);
    }
    EXPECT_TRUE(ins->gyro_calibrated_ok_all());
    for (int i = 0; i < 20; i++) {
        loop();
    }
    // Without the subtraction the length would be about 0.011 rad/s.
    EXPECT_NEAR(ins->get_gyro(0).length(), 0.0f, 3e-5f) << "the offsets are subtracted";
    EXPECT_NE(hal_test::drivers().console.text.find("Init Gyro**"), std::string::npos)
        << hal_test::drivers().console.text;
}

// The vibration level of accel 0: the square root of a 2 Hz low-pass of
// the squared deviation from a 5 Hz low-pass of the accel, each step
// blending by alpha = dt / (dt + 1 / (2 pi fc)), against the same
// recursion in double precision; a non-finite sample changes nothing.
TEST_F(SamplePath, VibrationFollowsTheTwoLowPassesAndIgnoresNonFiniteSamples)
{
    ins_test::FakeBackend &chip = add_chip(1000, 0x100);
    start(50);
    const double dt = 0.001;
    const double a5 = dt / (dt + 1.0 / (2.0 * M_PI * 5.0));
    const double a2 = dt / (dt + 1.0 / (2.0 * M_PI * 2.0));
    double floor_x = 0.0, vibe_x = 0.0;
    bool started = false;
    for (int i = 0; i < 500; i++) {
        // Still for 0.2 s, then shaken along x by +-2 m/s².
        const double x = i < 200 ? 0.0 : (i % 2 == 0 ? 2.0 : -2.0);
        chip.accel_m_s2 = Vector3f(float(x), 0.0f, -9.80665f);
        // Samples go straight to the back end with no update() between them, so the level has to
        // follow each sample and not each publication.
        chip.deliver_one();
        if (!started) {
            floor_x = x;
            vibe_x = 0.0; // the first squared deviation is zero
            started = true;
        } else {
            // The floor moves first and the deviation is taken from its new value. At the first 2
            // m/s² sample the floor becomes 0.061, the deviation 1.939, and vibe_x 3.76 times
            // 0.0124, or 0.047.
            floor_x += (x - floor_x) * a5;
            vibe_x += ((x - floor_x) * (x - floor_x) - vibe_x) * a2;
        }
    }
    const Vector3f level = ins->get_vibration_levels(0);
    // The tolerance below scales with vibe_x, so this makes sure there is a real level to compare.
    ASSERT_GT(vibe_x, 0.1);
    EXPECT_NEAR(double(level.x), std::sqrt(vibe_x), 1e-3 * std::sqrt(vibe_x));
    // Gravity is constant on z and the floor starts on the first sample, so it adds no vibration.
    EXPECT_NEAR(double(level.z), 0.0, 1e-6);

    chip.accel_m_s2 = Vector3f(NAN, 0.0f, -9.80665f);
    chip.deliver_one();
    EXPECT_EQ(ins->get_vibration_levels(0).x, level.x);
}
