// The whole firmware in-process with the vehicle's physics: Manual drives
// forward, turns clockwise with the stick right and backs up; Hold stops
// it. For the rover (steering servo and throttle) and the skid-steered
// frame (left and right throttles).
#include "tests/scenario/VehicleFixture.hpp"

#include <cmath>

namespace {

class VehicleInProcess : public trakon_test::TrakonFixture {};

TEST_F(VehicleInProcess, ManualDrivesAndHoldStops)
{
    struct Case {
        const char *name;
        sim::Frame frame;
        bool steering_servo; // SERVO1 steers (else it is the left throttle)
    };
    const Case cases[] = {{"rover", sim::Frame::ROVER, true}, {"skid", sim::Frame::SKID, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        defaults += "ARMING_CHECK 0\nMODE1 0\nMODE2 4\n";
        use_physics(c.frame);
        double speed_fwd = 0.0, yaw_start = 0.0, yaw_fwd = 0.0, yaw_rate_turn = 0.0;
        uint16_t servo1_reversing = 0;
        uint32_t hold_ms = 0;
        uint16_t servo1_after_hold = 0;
        double speed_held = 1.0;
        each_loop = [&](Trakon &t) {
            const uint32_t now = HK_HAL::millis();
            if (now >= 4000 && now < 4100 && !t.arming.armed_flag()) {
                (void)t.arming.arm(HK_Arming::Method::MAVLINK);
            }
            if (now >= 5000 && now < 10000) {
                sticks.us[2] = 1800;
            } else if (now >= 10000 && now < 13000) {
                sticks.us[0] = 1800;
            } else if (now >= 13000 && now < 16000) {
                sticks.us[2] = 1200;
                sticks.us[0] = 1800;
            } else if (now >= 16000) {
                sticks.us[0] = 1500;
                sticks.us[2] = 1500;
                sticks.us[7] = 1295; // Hold
            }
            if (now >= 6000 && now < 6020) {
                yaw_start = truth().yaw_rad;
            }
            if (now >= 9900 && now < 9920) {
                speed_fwd = truth_speed();
                yaw_fwd = truth().yaw_rad;
            }
            if (now >= 12500 && now < 12520) {
                yaw_rate_turn = truth().gyro_rad_s.z;
            }
            if (now >= 15500 && now < 15520) {
                servo1_reversing = hal.rcout->read(0);
            }
            if (hold_ms == 0 && t.get_mode() == 4) {
                hold_ms = now;
            } else if (hold_ms != 0 && servo1_after_hold == 0 && now >= hold_ms + 20) {
                servo1_after_hold = hal.rcout->read(0);
            }
            if (hold_ms != 0 && now >= hold_ms + 3000 && now < hold_ms + 3020) {
                speed_held = truth_speed();
            }
        };
        run(21000000);
        EXPECT_GT(speed_fwd, 2.0);
        double turn = std::fabs(yaw_fwd - yaw_start);
        turn = turn > M_PI ? 2.0 * M_PI - turn : turn;
        EXPECT_LT(turn * 180.0 / M_PI, 5.0) << "steering centred";
        // Positive body yaw rate: clockwise seen from above.
        EXPECT_GT(yaw_rate_turn, 0.3);
        ASSERT_NE(hold_ms, 0u);
        if (c.steering_servo) {
            // Backing up with the stick right, the wheels still point right.
            EXPECT_GT(servo1_reversing, 1500);
            // Hold centres the steering within one loop.
            EXPECT_NEAR(servo1_after_hold, 1500, 2);
        }
        EXPECT_LT(speed_held, 0.1);
    }
}

} // namespace
