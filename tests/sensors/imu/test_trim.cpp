// The level trim from the front end's accel 0, against the tilt put into
// the chip's readings.
#include "tests/sensors/imu/InsFixture.hpp"

#include <cmath>

using ins_test::InsFixture;

namespace {

// Stands in for the AHRS and records the trim handed to it, so a test can tell a trim that was set
// from one withheld. The test tilts gravity in the chip's readings, lets the front end run for a
// second and then calls calibrate_trim() twice in a row.
struct TrimRecorder : HK_InsNeighbours {
    int set_calls = 0;
    Vector3f trim;
    void ahrs_set_trim(const Vector3f &t) override
    {
        set_calls++;
        trim = t;
    }
};

class Trim : public InsFixture {
protected:
    TrimRecorder ahrs;
};

} // namespace

TEST_F(Trim, ATiltWithinTenDegreesBecomesTheTrimOnceEveryFiveSeconds)
{
    const struct {
        float roll_deg, pitch_deg;
        uint8_t result;
    } CASES[] = {
        {3.0f, -2.0f, HK_InertialSensor::MAV_RESULT_ACCEPTED},
        {-9.5f, 0.0f, HK_InertialSensor::MAV_RESULT_ACCEPTED},
        {15.0f, 0.0f, HK_InertialSensor::MAV_RESULT_FAILED}, // over 10°
    };
    for (const auto &c : CASES) {
        TearDown();
        SetUp();
        ins->set_neighbours(&ahrs);
        ins_test::FakeBackend &chip = add_chip(1000, 0x100);
        const float r = c.roll_deg * 0.017453292f;
        const float p = c.pitch_deg * 0.017453292f;
        const float g = 9.80665f;
        // Level reads (0, 0, -g). Roll 3° and pitch -2° give about (-0.34, -0.51, -9.79).
        chip.accel_m_s2 = Vector3f(g * sinf(p), -g * sinf(r) * cosf(p), -g * cosf(r) * cosf(p));
        start(50);
        for (int i = 0; i < 50; i++) {
            loop();
        }
        ahrs = TrimRecorder();
        EXPECT_EQ(ins->calibrate_trim(), c.result) << c.roll_deg;
        if (c.result == HK_InertialSensor::MAV_RESULT_ACCEPTED) {
            ASSERT_EQ(ahrs.set_calls, 1);
            EXPECT_NEAR(ahrs.trim.x, r, 1e-3f);
            EXPECT_NEAR(ahrs.trim.y, p, 1e-3f);
        } else {
            EXPECT_EQ(ahrs.set_calls, 0) << "the AHRS trim is left alone";
        }
        // Expected after the failed case too, so a refused tilt also starts the 5 s.
        EXPECT_EQ(ins->calibrate_trim(), HK_InertialSensor::MAV_RESULT_TEMPORARILY_REJECTED)
            << "within 5 s";
        ins->set_neighbours(nullptr);
    }
}
