// Fixed-yaw calibration: offsets from a known yaw and the magnetic model,
// and its refusals.
#include "sensors/declination/HK_Declination.hpp"
#include "tests/sensors/compass/CompassFixture.hpp"

#include <cmath>

using namespace compass_test;

namespace {

// The ids work out as bus type + bus x 8 + address x 256 + type x 65536: A is 1 + 7168 + 524288 =
// 531457 and B is 1 + 4096 + 327680 = 331777, the number the last test looks for in a message.
const int32_t A = i2c_id(0, 0x1C, 8);
const int32_t B = i2c_id(0, 0x10, 5);
constexpr float LAT_DEG = 47.4f;
constexpr float LON_DEG = 8.5f;

// The model's field at the test place in the body frame of a vehicle at
// roll, pitch, yaw (rad), in double precision: north-east-down from
// intensity, declination and inclination, then R^T of the z-y-x Euler
// rotation.
Vector3<float> body_field_mg(double roll, double pitch, double yaw)
{
    // The lookup is checked with EXPECT because a fatal ASSERT only compiles in a void function.
    // If it fails, the calculation goes on with whatever these three hold.
    float intensity = 0, dec_deg = 0, inc_deg = 0;
    EXPECT_TRUE(HK_Declination::get_mag_field_ef(LAT_DEG, LON_DEG, intensity, dec_deg, inc_deg));
    const double dec = double(dec_deg) * M_PI / 180.0, inc = double(inc_deg) * M_PI / 180.0;
    const double f = double(intensity) * 1000.0;
    // Positive inclination points down, so it feeds the third (down) component. The horizontal
    // part f cos(inc) is split into north and east by the declination.
    const double e[3] = {f * cos(inc) * cos(dec), f * cos(inc) * sin(dec), f * sin(inc)};
    const double cr = cos(roll), sr = sin(roll), cp = cos(pitch), sp = sin(pitch);
    const double cy = cos(yaw), sy = sin(yaw);
    const double r[3][3] = {{cp * cy, sr * sp * cy - cr * sy, cr * sp * cy + sr * sy},
                            {cp * sy, sr * sp * sy + cr * cy, cr * sp * sy - sr * cy},
                            {-sp, sr * cp, cr * cp}};
    double b[3];
    for (int j = 0; j < 3; j++) {
        // Indexing r by column applies the transpose, earth to body. Level at yaw 90°, an earth
        // field (200, 0, 400) gives (0, -200, 400): facing east, north lies to the left.
        b[j] = r[0][j] * e[0] + r[1][j] * e[1] + r[2][j] * e[2];
    }
    return Vector3<float>(float(b[0]), float(b[1]), float(b[2]));
}

class FixedYaw : public CompassFixture {
protected:
    // The estimator's position is available by default, so a calibration called with latitude and
    // longitude 0 can succeed. Refusals switches it off again.
    void SetUp() override
    {
        CompassFixture::SetUp();
        neighbours.have_location = true;
        neighbours.lat_deg = LAT_DEG;
        neighbours.lon_deg = LON_DEG;
    }
};

} // namespace

TEST_F(FixedYaw, OffsetsTakeOutTheHardIron)
{
    struct Case {
        double roll_deg, pitch_deg, yaw_deg;
    };
    const Case cases[] = {{0, 0, 0}, {0, 0, 137}, {12, -8, 250}};
    const Vector3<float> hard_iron(150.0f, -80.0f, 40.0f);
    for (const Case &c : cases) {
        // Each case gets a new compass and store, so offsets accepted in one case can't satisfy
        // the next. The final SetUp is matched by the test framework's own TearDown.
        TearDown();
        SetUp();
        boot({A, B});
        // Only roll and pitch come from the estimator; yaw is handed to the calibration as its
        // argument.
        neighbours.roll_rad = float(c.roll_deg * M_PI / 180.0);
        neighbours.pitch_rad = float(c.pitch_deg * M_PI / 180.0);
        const Vector3<float> truth = body_field_mg(
            c.roll_deg * M_PI / 180.0, c.pitch_deg * M_PI / 180.0, c.yaw_deg * M_PI / 180.0);
        // A matrix left from an old calibration is undone, then cleared.
        compass->_state[0].offdiagonals.set(Vector3<float>(0.01f, 0.0f, 0.0f));
        // The offset is the model field minus the raw one, so x gives t - (t + 150) = -150
        // whatever the attitude. Both compasses read the same field, and both must be solved by
        // the one call.
        step(truth + hard_iron);
        ASSERT_EQ(compass->mag_cal_fixed_yaw(float(c.yaw_deg), 0, 0.0f, 0.0f, false),
                  Compass::MAV_RESULT_ACCEPTED);
        for (uint8_t i = 0; i < 2; i++) {
            const Vector3<float> ofs = compass->get_offsets(i);
            EXPECT_NEAR(ofs.x, -hard_iron.x, 0.05f) << "yaw " << c.yaw_deg << " compass " << int(i);
            EXPECT_NEAR(ofs.y, -hard_iron.y, 0.05f) << "yaw " << c.yaw_deg;
            EXPECT_NEAR(ofs.z, -hard_iron.z, 0.05f) << "yaw " << c.yaw_deg;
            EXPECT_TRUE(store->saved(compass->_state[i].offset));
        }
        EXPECT_EQ(compass->_state[0].offdiagonals.get(), Vector3<float>(0, 0, 0));
    }
}

TEST_F(FixedYaw, TheUncorrectedFieldUndoesOffsetsAndSoftIron)
{
    boot({A});
    compass->_state[0].offset.set(Vector3<float>(10, 20, 30));
    compass->_state[0].diagonals.set(Vector3<float>(2, 1, 1));
    compass->_state[0].offdiagonals.set(Vector3<float>(0, 0, 0));
    // Published (2 (x + 10), y + 20, z + 30) of raw (100, 50, -40).
    compass->_state[0].field = Vector3<float>(220, 70, -10);
    // The matrix is undone before the offsets are taken away: x = 220 / 2 - 10 = 100. In the other
    // order it would be (220 - 10) / 2 = 105.
    Vector3<float> raw;
    ASSERT_TRUE(compass->get_uncorrected_field(0, raw));
    EXPECT_NEAR(raw.x, 100.0f, 1e-4f);
    EXPECT_NEAR(raw.y, 50.0f, 1e-4f);
    EXPECT_NEAR(raw.z, -40.0f, 1e-4f);
    // A singular matrix cannot be undone.
    compass->_state[0].diagonals.set(Vector3<float>(1, 1, 0));
    // With no off-diagonal terms the determinant is 1 x 1 x 0 = 0, so there is no inverse and the
    // call must report failure.
    EXPECT_FALSE(compass->get_uncorrected_field(0, raw));
}

TEST_F(FixedYaw, Refusals)
{
    boot({A});
    neighbours.have_location = false;
    // A fresh sample comes first, so that the missing position is the reason for the refusals that
    // follow.
    step(Vector3<float>(200, 0, 400));
    EXPECT_EQ(compass->mag_cal_fixed_yaw(0.0f, 0, 0.0f, 0.0f, false), Compass::MAV_RESULT_FAILED);
    EXPECT_EQ(count_text("Mag: no position available"), 1u);
    // The GPS stands in for the estimator with a 3-D fix only.
    neighbours.gps_lat_deg = LAT_DEG;
    neighbours.gps_lon_deg = LON_DEG;
    neighbours.fix_type = 2;
    EXPECT_EQ(compass->mag_cal_fixed_yaw(0.0f, 0, 0.0f, 0.0f, false), Compass::MAV_RESULT_FAILED);
    EXPECT_EQ(count_text("Mag: no position available"), 2u);
    neighbours.fix_type = 3;
    EXPECT_EQ(compass->mag_cal_fixed_yaw(0.0f, 0, 0.0f, 0.0f, false), Compass::MAV_RESULT_ACCEPTED);
    const Vector3<float> expected = body_field_mg(0, 0, 0) - Vector3<float>(200, 0, 400);
    EXPECT_NEAR(compass->get_offsets(0).x, expected.x, 0.05f);
    EXPECT_NEAR(compass->get_offsets(0).z, expected.z, 0.05f);
    // A given position needs no estimator; an unhealthy compass fails.
    sched.advance_us(1000000);
    (void)compass->read();
    // The position is passed in here, which leaves the compass's health as the ground for refusal.
    EXPECT_EQ(compass->mag_cal_fixed_yaw(0.0f, 0, LAT_DEG, LON_DEG, false),
              Compass::MAV_RESULT_FAILED);
    EXPECT_EQ(count_text("Mag[0]: unhealthy\n"), 1u);
}

TEST_F(FixedYaw, AMissingPrioritisedCompassIsDropped)
{
    // B holds the first priority but only A is on the bus. The calibration call itself must clear
    // the stored entry, so its result is not looked at.
    store->load(compass->_priority_did_stored_list[0], B);
    boot({A});
    step(Vector3<float>(200, 0, 400));
    (void)compass->mag_cal_fixed_yaw(0.0f, 0, LAT_DEG, LON_DEG, false);
    EXPECT_EQ(count_text("Mag: Compass #0 with DEVID 331777 removed"), 1u);
    EXPECT_EQ(store->stored(compass->_priority_did_stored_list[0]), 0);
}
