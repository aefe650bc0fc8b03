// The steering and speed controller closed around the simulated rover and
// skid-steered frames: Acro's speed and turn rate from the sticks, Steering's
// lateral acceleration, and the skid frame's turn on the spot, all measured
// against the truth.
#include "tests/scenario/control/ControlSim.hpp"

namespace {

using control_sim::Truth;

constexpr double RAD_TO_DEG = 57.29577951308232;

// Switch positions: 1165 Manual, 1295 Acro, 1425 Steering.
constexpr const char *MODES = "MODE2 1\nMODE3 3\n";
// Acro from 33 s at throttle 1715 µs (half of the 4 m/s top speed), half
// right from 46 s, centred from 52 s; Steering from 58 s at the same
// throttle, half right from 62 s to 68 s; at rest from 70 s, half right
// from 74 s to 80 s.
constexpr const char *DRIVE = "at 33 ch8 1295\nat 34 ch3 1715\nat 46 ch1 1715\nat 52 ch1 1500\n"
                              "at 58 ch8 1425\nat 62 ch1 1715\nat 68 ch1 1500\nat 70 ch3 1500\n"
                              "at 74 ch1 1715\nat 80 ch1 1500\n";

class SteerSpeedSim : public control_sim::ControlSim {
protected:
    void check_drive(const char *frame)
    {
        const auto speed = [](const Truth &t) { return t.speed(); };
        const auto rate_deg = [](const Truth &t) { return t.yaw_rate_rad_s * RAD_TO_DEG; };
        const auto lat_accel = [](const Truth &t) { return t.speed() * t.yaw_rate_rad_s; };

        const double acro_speed = mean(36.0, 46.0, speed);
        EXPECT_NEAR(acro_speed, 2.0, 0.2) << frame << ": Acro mean speed " << acro_speed;
        const double acro_rate = mean(47.0, 52.0, rate_deg);
        EXPECT_NEAR(acro_rate, 90.0, 13.5) << frame << ": Acro yaw rate " << acro_rate;
        const double centred = std::fabs(mean(54.0, 58.0, rate_deg));
        EXPECT_LT(centred, 3.0) << frame << ": yaw rate with the stick centred " << centred;

        // Half right in Steering asks half the lateral acceleration the
        // turning radius allows at the speed: 0.5 v² / TURN_RADIUS (0.9 m),
        // under the 0.6 g limit.
        const double v = mean(63.0, 68.0, speed);
        const double demand = 0.5 * std::min(v * v / 0.9, 0.6 * 9.80665);
        const double measured = mean(63.0, 68.0, lat_accel);
        EXPECT_NEAR(measured, demand, 0.2 * demand)
            << frame << ": lateral acceleration " << measured << " for " << demand << " at " << v
            << " m/s";
    }
};

TEST_F(SteerSpeedSim, RoverTracksSpeedTurnRateAndLateralAcceleration)
{
    // The simulated rover's steering: about 1.6 rad/s per unit of
    // speed-scaled steering, so a feed-forward of 0.6.
    run_frame("rover", 82, std::string(ARM) + DRIVE, std::string(MODES) + "ATC_STR_RAT_FF 0.6\n");
    check_drive("rover");
    // A rover cannot turn on the spot.
    const double still_rate =
        std::fabs(mean(75.0, 80.0, [](const Truth &t) { return t.yaw_rate_rad_s * RAD_TO_DEG; }));
    EXPECT_LT(still_rate, 3.0) << "rover at rest turned at " << still_rate << " deg/s";
}

TEST_F(SteerSpeedSim, SkidFrameTracksAndTurnsOnTheSpot)
{
    // Tracks turn far faster per unit of steering than the rover's
    // wheels: a small feed-forward and gains.
    run_frame("skid", 82, std::string(ARM) + DRIVE,
              std::string(MODES) + "ATC_STR_RAT_FF 0.07\nATC_STR_RAT_P 0.05\nATC_STR_RAT_I 0.1\n");
    check_drive("skid");
    // At rest, half right in Steering: half of ACRO_TURN_RATE (180 deg/s)
    // on the spot, under ATC_STR_RAT_MAX (120 deg/s).
    const double spin =
        mean(75.5, 80.0, [](const Truth &t) { return t.yaw_rate_rad_s * RAD_TO_DEG; });
    EXPECT_NEAR(spin, 90.0, 13.5) << "skid turned on the spot at " << spin << " deg/s";
    const double peak =
        max_of(74.0, 80.0, [](const Truth &t) { return t.yaw_rate_rad_s * RAD_TO_DEG; });
    EXPECT_LE(peak, 120.0 * 1.1) << "spin peaked at " << peak << " deg/s";
    const double moved = max_of(74.0, 80.0, [](const Truth &t) { return t.speed(); });
    EXPECT_LT(moved, 0.3) << "the turn on the spot drove off at " << moved << " m/s";
}

} // namespace
