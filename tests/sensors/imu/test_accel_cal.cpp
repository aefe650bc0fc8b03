// The six-position accelerometer calibration: the fit on its own, and the
// whole sequence through the front end with a station that confirms each
// pose, a chip whose readings carry a bias and a scale error.
#include "sensors/imu/AccelCalibrator.hpp"
#include "sensors/imu/HK_AccelCal.hpp"
#include "tests/sensors/imu/InsFixture.hpp"

#include <cmath>
#include <string>
#include <vector>

using ins_test::InsFixture;

namespace {

constexpr float G = 9.80665f;

// Gravity in the body in each pose (1 level .. 6 back): the specific
// force (g sin(pitch), -g sin(roll) cos(pitch), -g cos(roll) cos(pitch)).
const Vector3f POSES[6] = {
    {0.0f, 0.0f, -G}, // level
    {0.0f, G, 0.0f},  // on its left side (roll -90°)
    {0.0f, -G, 0.0f}, // on its right side (roll 90°)
    {-G, 0.0f, 0.0f}, // nose down (pitch -90°)
    {G, 0.0f, 0.0f},  // nose up (pitch 90°)
    {0.0f, 0.0f, G},  // on its back
};

// What an accel with this bias and scale error reads of f.
Vector3f measured(const Vector3f &f, const Vector3f &bias, const Vector3f &scale)
{
    return Vector3f(f.x * scale.x, f.y * scale.y, f.z * scale.z) + bias;
}

// Feeds one pose's mean as 0.6 s of 20 ms delta velocities.
void feed(AccelCalibrator &cal, const Vector3f &mean)
{
    cal.collect_sample();
    for (int i = 0; i < 30 && cal.get_status() == ACCEL_CAL_COLLECTING_SAMPLE; i++) {
        cal.new_sample(mean * 0.02f, 0.02f);
    }
}

struct RecordingLink : HK_AccelCalLink {
    std::vector<std::string> texts;
    std::vector<uint32_t> positions;
    void send_text_critical(const char *text) override { texts.push_back(text); }
    void send_accelcal_vehicle_position(uint32_t p) override { positions.push_back(p); }
};

} // namespace

TEST(AccelCalibrator, TheFitRecoversOffsetAndScaleOfSixPoses)
{
    hal_test::reset();
    const struct {
        Vector3f bias;
        Vector3f scale;
    } CASES[] = {
        {{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}},
        {{0.3f, -0.2f, 0.5f}, {1.02f, 0.98f, 1.01f}},
        {{-1.0f, 0.8f, -0.6f}, {0.9f, 1.1f, 1.05f}},
    };
    for (const auto &c : CASES) {
        AccelCalibrator cal;
        cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
        EXPECT_NEAR(cal.min_sample_distance_m_s2(), 7.51f, 0.01f);
        for (const Vector3f &p : POSES) {
            ASSERT_EQ(cal.get_status(), ACCEL_CAL_WAITING_FOR_ORIENTATION);
            feed(cal, measured(p, c.bias, c.scale));
        }
        ASSERT_EQ(cal.get_status(), ACCEL_CAL_SUCCESS);
        Vector3f offset, scale;
        cal.get_calibration(offset, scale);
        EXPECT_NEAR(offset.x, c.bias.x, 1e-3f);
        EXPECT_NEAR(offset.y, c.bias.y, 1e-3f);
        EXPECT_NEAR(offset.z, c.bias.z, 1e-3f);
        EXPECT_NEAR(scale.x, 1.0f / c.scale.x, 1e-4f);
        EXPECT_NEAR(scale.y, 1.0f / c.scale.y, 1e-4f);
        EXPECT_NEAR(scale.z, 1.0f / c.scale.z, 1e-4f);
        Vector3f corrected;
        ASSERT_TRUE(cal.get_sample_corrected(0, corrected));
        EXPECT_NEAR(corrected.z, -G, 1e-3f);
    }
}

TEST(AccelCalibrator, BadPosesAndResultsFail)
{
    hal_test::reset();
    {
        AccelCalibrator cal; // level twice: closer than 7.51 m/s²
        cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
        feed(cal, POSES[0]);
        feed(cal, POSES[0] + Vector3f(0.5f, 0.0f, 0.0f));
        EXPECT_EQ(cal.get_status(), ACCEL_CAL_FAILED);
        Vector3f s;
        EXPECT_FALSE(cal.get_sample_corrected(0, s)) << "only after success";
    }
    {
        AccelCalibrator cal; // scale 0.7: outside [0.8, 1.2] after the fit
        cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
        for (const Vector3f &p : POSES) {
            feed(cal, p * 1.5f);
        }
        EXPECT_EQ(cal.get_status(), ACCEL_CAL_FAILED);
    }
    {
        AccelCalibrator cal; // too few poses for the model: it never runs
        cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 5, 0.5f);
        EXPECT_FALSE(cal.running());
        EXPECT_NE(cal.get_status(), ACCEL_CAL_SUCCESS);
    }
    {
        AccelCalibrator cal; // samples stop for more than 1.5 s
        hal_test::set_time_us(1000000);
        cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
        cal.collect_sample();
        cal.new_sample(POSES[0] * 0.02f, 0.02f);
        hal_test::set_time_us(2500000);
        cal.check_for_timeout();
        EXPECT_EQ(cal.get_status(), ACCEL_CAL_COLLECTING_SAMPLE) << "1.5 s is still in time";
        hal_test::set_time_us(2502000);
        cal.check_for_timeout();
        EXPECT_EQ(cal.get_status(), ACCEL_CAL_FAILED);
    }
}

namespace {

class SixPosition : public InsFixture {
protected:
    RecordingLink link;

    // Runs loops at 50 Hz with the calibration's 10 Hz upkeep, answering
    // each pose request by putting the chip in the pose, for at most
    // seconds; the chip reads with bias and scale.
    void run(ins_test::FakeBackend &chip, const Vector3f &bias, const Vector3f &scale,
             float seconds, bool answer = true)
    {
        uint32_t seen = 0;
        for (int i = 0; i < int(seconds * 50.0f); i++) {
            loop();
            if (i % 5 == 0) {
                ins->acal_update();
            }
            for (; seen < link.positions.size(); seen++) {
                const uint32_t p = link.positions[seen];
                if (!answer || p < 1 || p > 6) {
                    continue;
                }
                chip.accel_m_s2 = measured(POSES[p - 1], bias, scale);
                for (int k = 0; k < 3; k++) {
                    loop();
                }
                (void)ins->get_acal()->gcs_vehicle_position(float(p));
            }
        }
    }
};

} // namespace

TEST_F(SixPosition, ACalibrationThroughTheStationSavesOffsetsAndScales)
{
    const Vector3f bias(0.3f, -0.25f, 0.4f);
    const Vector3f scale(1.02f, 0.97f, 1.01f);
    ins_test::FakeBackend &chip = add_chip(1000, 0x100);
    start(50);
    ins->acal_init();
    ins->get_acal()->start(&link);
    EXPECT_TRUE(ins->calibrating());
    run(chip, bias, scale, 30.0f);
    std::vector<uint32_t> poses;
    for (uint32_t p : link.positions) {
        if (p >= 1 && p <= 6 && (poses.empty() || poses.back() != p)) {
            poses.push_back(p);
        }
    }
    EXPECT_EQ(poses, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_FALSE(link.texts.empty());
    EXPECT_EQ(link.texts.front(), "Place vehicle level and press any key.");
    EXPECT_EQ(link.texts.back(), "Calibration successful");
    EXPECT_NEAR(ins->get_accel_offsets(0).x, bias.x, 0.02f);
    EXPECT_NEAR(ins->get_accel_offsets(0).y, bias.y, 0.02f);
    EXPECT_NEAR(ins->get_accel_offsets(0).z, bias.z, 0.02f);
    EXPECT_NEAR(ins->get_accel_scale(0).x, 1.0f / scale.x, 0.002f);
    EXPECT_NEAR(ins->get_accel_scale(0).y, 1.0f / scale.y, 0.002f);
    EXPECT_NEAR(ins->get_accel_scale(0).z, 1.0f / scale.z, 0.002f);
    EXPECT_TRUE(ins->accel_id_ok(0));
    EXPECT_TRUE(ins->accel_cal_requires_reboot());
    EXPECT_FALSE(ins->calibrating());
    // The outcome is repeated about once a second.
    const size_t before = link.positions.size();
    run(chip, bias, scale, 5.0f);
    const std::vector<uint32_t> after(link.positions.begin() + long(before), link.positions.end());
    EXPECT_GE(after.size(), 4u);
    EXPECT_LE(after.size(), 5u);
    for (uint32_t p : after) {
        EXPECT_EQ(p, HK_AccelCal::POSITION_SUCCESS);
    }
    // The corrected readings are gravity again.
    for (int i = 0; i < 50; i++) {
        loop();
    }
    EXPECT_NEAR(ins->get_accel(0).z, G, 0.02f) << "on its back, as the last pose";
}

TEST_F(SixPosition, AStationThatAcknowledgesThePromptStartsCollectionToo)
{
    ins_test::FakeBackend &chip = add_chip(1000, 0x100);
    start(50);
    ins->acal_init();
    ins->get_acal()->start(&link);
    run(chip, Vector3f(), Vector3f(1.0f, 1.0f, 1.0f), 1.0f, false);
    ASSERT_EQ(link.texts.size(), 1u);
    ins->get_acal()->handle_command_ack(HK_AccelCal::CommandAck{7, 1});
    run(chip, Vector3f(), Vector3f(1.0f, 1.0f, 1.0f), 0.5f, false);
    EXPECT_EQ(ins->get_acal()->get_status(), ACCEL_CAL_WAITING_FOR_ORIENTATION)
        << "command 7 is no pose";
    ins->get_acal()->handle_command_ack(HK_AccelCal::CommandAck{0, 1});
    run(chip, Vector3f(), Vector3f(1.0f, 1.0f, 1.0f), 1.0f, false);
    EXPECT_EQ(ins->get_acal()->get_calibrator(0)->get_num_samples_collected(), 1);
    EXPECT_EQ(link.texts.back(), "Place vehicle on its LEFT side and press any key.");
}

TEST_F(SixPosition, LevelTwiceFailsAndLeavesTheAccelUncorrected)
{
    ins_test::FakeBackend &chip = add_chip(1000, 0x100);
    start(50);
    ins->_accel_offset[0].set(Vector3f(1.0f, 1.0f, 1.0f));
    ins->acal_init();
    ins->get_acal()->start(&link);
    for (int pose = 0; pose < 2; pose++) {
        for (int i = 0; i < 30; i++) {
            loop();
            if (i % 5 == 0) {
                ins->acal_update();
            }
        }
        (void)ins->get_acal()->gcs_vehicle_position(float(pose + 1));
    }
    for (int i = 0; i < 100; i++) {
        loop();
        if (i % 5 == 0) {
            ins->acal_update();
        }
    }
    (void)chip;
    EXPECT_EQ(link.texts.back(), "Calibration FAILED");
    EXPECT_TRUE(ins->get_accel_offsets(0).is_zero());
    EXPECT_EQ(ins->get_accel_scale(0), Vector3f(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(link.positions.back(), HK_AccelCal::POSITION_FAILED);
}

TEST_F(SixPosition, SavingWithoutAResultLeavesPresentAccelsReadableAndNoTrim)
{
    add_chip(1000, 0x100);
    start(50);
    ins->acal_init();
    // Trim option 1 (the default) with no successful calibrator: no sample.
    ins->_acal_save_calibrations();
    EXPECT_EQ(ins->get_accel_scale(0), Vector3f(1.0f, 1.0f, 1.0f)) << "present: readings kept";
    EXPECT_TRUE(ins->get_accel_offsets(0).is_zero());
    EXPECT_FALSE(ins->accel_id_ok(0));
    EXPECT_TRUE(ins->get_accel_scale(1).is_zero()) << "absent slot";
    Vector3f trim;
    EXPECT_FALSE(ins->get_new_trim(trim)) << "a failed trim check must not zero the AHRS trim";
}
