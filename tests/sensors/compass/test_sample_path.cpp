// The driver base's sample path: rotation, offsets, scale factor, soft
// iron, motor compensation, the range filter and the bounded sum.
#include "hal/RCOutput.hpp"
#include "tests/sensors/compass/CompassFixture.hpp"

#include <cmath>
#include <limits>

using namespace compass_test;

namespace {

const int32_t A = i2c_id(0, 0x1C, 8);

// One driver on state 0; samples go through accumulate_sample with a
// sample bound and are drained on demand.
class SamplePath : public CompassFixture {
protected:
    FakeCompassBackend *drv = nullptr;

    void SetUp() override
    {
        CompassFixture::SetUp();
        boot({A});
        ASSERT_EQ(neighbours.drivers.size(), 1u);
        drv = neighbours.drivers[0];
    }
    // The published field after one sample.
    Vector3<float> through(const Vector3<float> &raw)
    {
        drv->sample(raw);
        drv->read();
        return compass->_state[0].field;
    }
};

struct Bounded : HK_Compass_Backend {
    void read() override {}
    using HK_Compass_Backend::accumulate_sample;
};

void expect_vec(const Vector3<float> &got, const Vector3<float> &want, float tol, const char *why)
{
    EXPECT_NEAR(got.x, want.x, tol) << why;
    EXPECT_NEAR(got.y, want.y, tol) << why;
    EXPECT_NEAR(got.z, want.z, tol) << why;
}

} // namespace

TEST_F(SamplePath, CorrectionsApplyInOrder)
{
    struct Case {
        Vector3<float> ofs, dia, odi;
        float scale;
        Vector3<float> raw, expected;
        const char *why;
    };
    const Case cases[] = {
        {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, 0.0f, {100, 200, 300}, {100, 200, 300}, "identity"},
        {{10, -20, 5}, {1, 1, 1}, {0, 0, 0}, 0.0f, {100, 200, 300}, {110, 180, 305}, "offsets"},
        // Scale outside 0.6667..1.5 is not applied, inside it is.
        {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, 0.5f, {100, 0, 0}, {100, 0, 0}, "scale 0.5 ignored"},
        {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, 1.6f, {100, 0, 0}, {100, 0, 0}, "scale 1.6 ignored"},
        {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, 1.2f, {100, 0, 0}, {120, 0, 0}, "scale 1.2"},
        // Soft iron: rows (1.1, 0.1, 0.2), (0.1, 0.9, 0.05), (0.2, 0.05, 1.0)
        // times (10, 20, 30) after +(0, 0, 0).
        {{0, 0, 0},
         {1.1f, 0.9f, 1.0f},
         {0.1f, 0.2f, 0.05f},
         0.0f,
         {10, 20, 30},
         {19, 20.5f, 33},
         "soft iron"},
        // All-zero diagonals skip the matrix entirely.
        {{0, 0, 0}, {0, 0, 0}, {0.1f, 0.2f, 0.05f}, 0.0f, {10, 20, 30}, {10, 20, 30}, "DIA zero"},
        // Offsets first, then the scale, then the matrix: ((100 + 20) x 1.25) x 2.
        {{20, 0, 0}, {2, 1, 1}, {0, 0, 0}, 1.25f, {100, 0, 0}, {300, 0, 0}, "order"},
    };
    for (const Case &c : cases) {
        compass->_state[0].offset.set(c.ofs);
        compass->_state[0].diagonals.set(c.dia);
        compass->_state[0].offdiagonals.set(c.odi);
        compass->_state[0].scale_factor.set(c.scale);
        expect_vec(through(c.raw), c.expected, 1e-3f, c.why);
    }
}

TEST_F(SamplePath, RotationUsesOrientationOnlyWhenExternal)
{
    // The chip's rotation yaw 90 turns (100, 0, 50) into (0, 100, 50).
    drv->rotation(ROTATION_YAW_90);
    compass->set_board_orientation(ROTATION_YAW_180);
    compass->_state[0].orientation.set(int8_t(ROTATION_ROLL_180));
    // Internal: chip rotation, then the board's yaw 180: (0, -100, 50).
    expect_vec(through({100, 0, 50}), {0, -100, 50}, 1e-3f, "internal");
    // External: chip rotation, then the orientation roll 180: (0, -100, -50).
    drv->external(true);
    expect_vec(through({100, 0, 50}), {0, -100, -50}, 1e-3f, "external");
}

TEST_F(SamplePath, ForcedExternalIsNeverOverwritten)
{
    compass->_state[0].external.set(2);
    drv->external(false);
    EXPECT_EQ(compass->_state[0].external.get(), 2);
    compass->_state[0].external.set(1);
    drv->external(false);
    EXPECT_EQ(compass->_state[0].external.get(), 0);
}

TEST_F(SamplePath, MotorCompensationByCurrent)
{
    struct Case {
        int8_t type;
        bool have_current;
        Vector3<float> expected_offset;
    };
    const Case cases[] = {
        {Compass::COMPASS_MOT_COMP_CURRENT, true, {50, 0, 0}}, // 10 mG/A x 5 A
        {Compass::COMPASS_MOT_COMP_CURRENT, false, {0, 0, 0}}, // no current reading
        {Compass::COMPASS_MOT_COMP_THROTTLE, true, {0, 0, 0}}, // the throttle stays 0
        {Compass::COMPASS_MOT_COMP_DISABLED, true, {0, 0, 0}},
    };
    compass->_state[0].motor_compensation.set(Vector3<float>(10, 0, 0));
    neighbours.current_a = 5.0f;
    for (const Case &c : cases) {
        compass->_motor_comp_type.set(c.type);
        neighbours.have_current = c.have_current;
        const Vector3<float> f = through({100, 100, 100});
        expect_vec(compass->get_motor_offsets(0), c.expected_offset, 1e-4f, "offset");
        expect_vec(f, Vector3<float>(100, 100, 100) + c.expected_offset, 1e-3f, "field");
    }
}

TEST_F(SamplePath, PerMotorCompensationAddsEachRunningMotorsShare)
{
    // Motors 1-4 (output functions 33-36) on channels 0-3, ESC range
    // 1000-2000 µs: a pulse of 1500 is an output of 0.5 on (u + 1) / 2,
    // 1000 is 0 (off: no share at all). With the voltage scale this
    // system never sets (0), a motor's share is 0^EXP: nothing at the
    // default exponent, the whole vector at exponent 0.
    HK_HAL::RCOutput::set_esc_scaling(1000, 2000);
    Compass_PerMotor &pm = compass->_per_motor;
    const Vector3<float> vec[4] = {{10, 0, 0}, {0, 20, 0}, {0, 0, 40}, {80, 80, 80}};
    for (uint8_t m = 0; m < 4; m++) {
        pm._compensation[m].set(vec[m]);
    }
    struct Case {
        const char *what;
        int8_t enabled;
        float expo;
        uint16_t pulses[4];
        bool all_assigned;
        Vector3<float> expected;
    };
    // In this order: the map is kept once found.
    const Case cases[] = {
        {"a motor without a channel", 1, 0.0f, {1500, 1500, 1500, 1500}, false, {0, 0, 0}},
        {"off", 0, 0.0f, {1500, 1500, 1500, 1500}, true, {0, 0, 0}},
        {"default exponent", 1, 0.65f, {1500, 1500, 1500, 1500}, true, {0, 0, 0}},
        {"exponent 0, motors 1 and 3 running",
         1,
         0.0f,
         {1500, 1000, 1500, 1000},
         true,
         {10, 0, 40}},
    };
    for (const Case &c : cases) {
        pm._enabled.set(c.enabled);
        pm._expo.set(c.expo);
        neighbours.channels.clear();
        for (uint8_t m = 0; m < 4; m++) {
            if (c.all_assigned || m != 2) {
                neighbours.channels[uint8_t(33 + m)] = m;
            }
            neighbours.pulses[m] = c.pulses[m];
        }
        through({100, 100, 100});
        expect_vec(compass->get_motor_offsets(0), c.expected, 1e-4f, c.what);
    }
    // Once all four are found the map is kept: no more lookups.
    const unsigned lookups = neighbours.channel_lookups;
    through({100, 100, 100});
    through({100, 100, 100});
    EXPECT_EQ(neighbours.channel_lookups, lookups);
}

TEST_F(SamplePath, RangeFilterRejectsOutliersAndMovesTheMeanLess)
{
    compass->_filter_range.set(20);
    Bounded b;
    for (int i = 0; i < 20; i++) {
        Vector3<float> f(400, 0, 0);
        b.accumulate_sample(f, 0, 0);
    }
    EXPECT_NEAR(b.get_mean_field_length(), 400.0f, 1e-3f);
    // 600: d = 200 / 1000 = 0.2, 200 d = 40 > 20: rejected, weight 0.05.
    Vector3<float> out(600, 0, 0);
    EXPECT_FALSE(b.field_ok(out));
    EXPECT_EQ(b.get_error_count(), 1u);
    EXPECT_NEAR(b.get_mean_field_length(), 410.0f, 1e-3f);
    // 440 against 410: d = 30 / 850, 200 d = 7.06 <= 20: accepted, weight 0.1.
    EXPECT_TRUE(b.field_ok(Vector3<float>(440, 0, 0)));
    EXPECT_NEAR(b.get_mean_field_length(), 413.0f, 1e-3f);
    EXPECT_EQ(b.get_error_count(), 1u);
}

TEST_F(SamplePath, RangeFilterBelowTwoPercentDoesNotOvershoot)
{
    // With a range of 1 %, a sample 0.8 % off (d = 0.008) is rejected; the
    // weight 0.1 / (10 d) = 1.25 would carry the mean past the sample.
    compass->_filter_range.set(1);
    Bounded b;
    EXPECT_TRUE(b.field_ok(Vector3<float>(400, 0, 0)));
    const float sample = 400.0f * (1.0f + 0.008f) / (1.0f - 0.008f);
    EXPECT_FALSE(b.field_ok(Vector3<float>(sample, 0, 0)));
    EXPECT_NEAR(b.get_mean_field_length(), sample, 1e-3f);
}

TEST_F(SamplePath, NonFiniteSamplesAreDropped)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    (void)through({1, 2, 3});
    for (const Vector3<float> &bad : {Vector3<float>(nan, 0, 0), Vector3<float>(0, inf, 0)}) {
        drv->sample(bad);
        EXPECT_EQ(compass->_state[0].accum_count, 0u);
    }
}

TEST_F(SamplePath, TheBoundedSumHalvesAndKeepsTheMean)
{
    Bounded b;
    // Nine samples 1..9, then the tenth reaches the bound of 10: sum 55 and
    // count 10 become 27.5 and 5.
    for (int i = 1; i <= 10; i++) {
        Vector3<float> f(float(i), 0, 0);
        b.accumulate_sample(f, 0, 10);
    }
    EXPECT_EQ(compass->_state[0].accum_count, 5u);
    EXPECT_NEAR(compass->_state[0].accum.x, 27.5f, 1e-4f);
    // One more of 20: (27.5 + 20) / 6, where an unbounded mean is 75 / 11.
    Vector3<float> f(20, 0, 0);
    b.accumulate_sample(f, 0, 10);
    b.drain_accumulated_samples(0);
    EXPECT_NEAR(compass->_state[0].field.x, 47.5f / 6.0f, 1e-4f);
    EXPECT_EQ(compass->_state[0].accum_count, 0u);
}
