/*
 * Checks which centre frequencies the vehicle passes to its harmonic notches for a given tracking
 * mode and sensor state. NotchInputs takes the place of the vehicle's services and hands out
 * preset RPM, ESC and throttle values, while RecordingNotch keeps what the vehicle sends back. A
 * test fills both, calls an update on the vehicle and reads the recorded lists, which keep growing
 * until the test clears them.
 */
#include "tests/support/NoVehicleServices.hpp"
#include "core/mainloop/HK_NotchTarget.hpp"
#include "tests/core/mainloop/SchedulerFixture.hpp"
#include "vehicle/Trakon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

class RecordingNotch : public HK_NotchTarget {
public:
    HarmonicNotchFilterParams p;
    std::vector<float> single_hz;
    std::vector<std::vector<float>> multi_hz;
    // Starts true, so a false afterwards shows that the vehicle switched the notch on.
    bool inactive = true;

    const HarmonicNotchFilterParams &params() const override { return p; }
    void update_freq_hz(float f) override { single_hz.push_back(f); }
    void update_frequencies_hz(uint8_t n, const float *f) override
    {
        // Copies the n values, so the record does not depend on the caller's buffer afterwards.
        multi_hz.emplace_back(f, f + n);
    }
    void set_inactive(bool i) override { inactive = i; }
};

class NotchInputs : public hk_test::NoVehicleServices {
public:
    RecordingNotch notches[2];
    bool have_rpm[2] = {false, false};
    float rpm[2] = {0, 0};
    std::vector<float> motor_hz;
    float esc_rpm = 0;
    bool have_motors = false;
    float throttle_pct = 0;

    HK_NotchTarget *harmonic_notch(uint8_t i) override { return i < 2 ? &notches[i] : nullptr; }
    bool rpm_reading(uint8_t i, float &r) override
    {
        // The value is handed over even without a reading, so a caller that ignores the return
        // value shows up: 6000 RPM without a reading must give 80 Hz, not 100.
        r = rpm[i];
        return have_rpm[i];
    }
    uint8_t esc_motor_frequencies_hz(uint8_t n, float *f) override
    {
        uint8_t k = 0;
        for (; k < n && k < motor_hz.size(); k++) {
            f[k] = motor_hz[k];
        }
        // The count is the smaller of n and the number of preset motors; an empty list gives 0,
        // which means no ESC data.
        return k;
    }
    float esc_average_motor_rpm() override { return esc_rpm; }
    bool motors_throttle_pct(float &t) override
    {
        t = throttle_pct;
        return have_motors;
    }
};

class NotchTest : public ::testing::Test {
protected:
    void SetUp() override { hal_test::reset(); }
    NotchInputs in;
    // Built from in, so it has to be declared after it: members are initialised in declaration
    // order.
    Trakon vehicle{in};
    RecordingNotch &notch = in.notches[0];
    void configure(int8_t mode, float freq, float ref, float fm_rat, int16_t opts = 0)
    {
        notch.p.set_enable(true);
        notch.p.set_tracking_mode(mode);
        notch.p.set_center_freq_hz(freq);
        notch.p.set_reference(ref);
        notch.p.set_freq_min_ratio(fm_rat);
        notch.p.set_options(opts);
    }
};

TEST_F(NotchTest, FrequencyByMode)
{
    struct Case {
        const char *what;
        int8_t mode;
        float ref, fm_rat;
        bool motors;
        float throttle_pct;
        bool rpm0, rpm1;
        float rpm;
        float esc_rpm;
        float expected_hz;
    };
    // With FREQ 80, the throttle rows expect 80 * sqrt(|throttle| / REF), so -50 % and REF 0.25
    // give 80 * sqrt(2). The RPM rows expect RPM / 60 * REF, so 6000 with REF 2 gives 200. The
    // lower limit is FREQ * FM_RAT, 40 at 0.5, but for the ESC average it is FREQ itself: 1200 RPM
    // is 20 Hz and becomes 80.
    const Case cases[] = {
        {"REF 0: fixed, whatever MODE", 1, 0.0f, 1.0f, true, 80, false, false, 0, 0, 80.0f},
        {"REF 0 in RPM mode", 2, 0.0f, 1.0f, false, 0, true, false, 9000, 0, 80.0f},
        {"throttle, FM_RAT 1, zero throttle", 1, 0.25f, 1.0f, true, 0, false, false, 0, 0, 80.0f},
        {"throttle 50 %, REF 0.25", 1, 0.25f, 0.5f, true, -50, false, false, 0, 0,
         80.0f * sqrtf(2.0f)},
        {"throttle without motors", 1, 0.25f, 0.5f, false, 90, false, false, 0, 0, 40.0f},
        {"negative REF never gives NaN", 1, -0.25f, 0.5f, true, 50, false, false, 0, 0, 40.0f},
        {"RPM sensor 1", 2, 1.0f, 0.5f, false, 0, true, false, 6000, 0, 100.0f},
        {"RPM below the floor", 2, 1.0f, 0.5f, false, 0, true, false, 600, 0, 40.0f},
        {"RPM sensor 1 without reading", 2, 1.0f, 0.5f, false, 0, false, true, 6000, 0, 80.0f},
        {"RPM sensor 2", 5, 2.0f, 0.5f, false, 0, false, true, 6000, 0, 200.0f},
        {"ESC average", 3, 1.0f, 0.5f, false, 0, false, false, 0, 7200, 120.0f},
        {"ESC average below FREQ", 3, 1.0f, 0.5f, false, 0, false, false, 0, 1200, 80.0f},
        {"other mode", 0, 1.0f, 0.5f, false, 0, true, true, 6000, 7200, 80.0f},
    };
    for (const Case &c : cases) {
        notch.single_hz.clear();
        configure(c.mode, 80.0f, c.ref, c.fm_rat);
        in.have_motors = c.motors;
        in.throttle_pct = c.throttle_pct;
        in.have_rpm[0] = c.rpm0;
        in.have_rpm[1] = c.rpm1;
        in.rpm[0] = in.rpm[1] = c.rpm;
        in.esc_rpm = c.esc_rpm;
        vehicle.update_dynamic_notch(notch);
        ASSERT_EQ(notch.single_hz.size(), 1U) << c.what;
        EXPECT_NEAR(notch.single_hz[0], c.expected_hz, 1e-4f) << c.what;
    }
}

TEST_F(NotchTest, PerMotorFrequenciesRaisedToFreq)
{
    configure(3, 80.0f, 1.0f, 1.0f, 1 << 1);
    in.motor_hz = {50.0f, 0.0f, 120.0f};
    vehicle.update_dynamic_notch(notch);
    ASSERT_EQ(notch.multi_hz.size(), 1U);
    // 50 Hz is lifted to FREQ, 0 stays 0 in its place and 120 passes unchanged.
    EXPECT_EQ(notch.multi_hz[0], (std::vector<float>{80.0f, 0.0f, 120.0f}));
    EXPECT_FALSE(notch.inactive);

    // no ESC data: the throttle notch instead
    in.motor_hz.clear();
    in.have_motors = true;
    vehicle.update_dynamic_notch(notch);
    ASSERT_EQ(notch.single_hz.size(), 1U);
    EXPECT_FLOAT_EQ(notch.single_hz[0], 80.0f);
}

TEST_F(NotchTest, DisabledNotchIsLeftAlone)
{
    configure(1, 80.0f, 0.25f, 1.0f);
    notch.p.set_enable(false);
    vehicle.update_dynamic_notch(notch);
    EXPECT_TRUE(notch.single_hz.empty());
    EXPECT_TRUE(notch.inactive);
}

TEST_F(NotchTest, UpdateRateFollowsTheLoopRateOption)
{
    configure(1, 80.0f, 0.0f, 1.0f);
    RecordingNotch &second = in.notches[1];
    second.p.set_enable(true);
    second.p.set_options(1 << 2); // every loop
    // 2.5 ms steps: the first notch every third call (more than 5 ms),
    // the second every call
    for (int i = 0; i < 12; i++) {
        // The first calls come at 10, 12.5, 15 and 17.5 ms. At 15 ms exactly 5 ms have passed,
        // which is not enough, so the first notch runs at i = 0, 3, 6 and 9.
        hal_test::set_time_us(10000 + uint64_t(i) * 2500);
        vehicle.update_dynamic_notch_at_specified_rate();
    }
    EXPECT_EQ(second.single_hz.size(), 12U);
    EXPECT_EQ(notch.single_hz.size(), 4U);
}

} // namespace
