// The field rules of the estimate, rangefinder and mission senders:
// EKF_STATUS_REPORT's flags from the filter's status word (the MAVLink
// EKF_STATUS_FLAGS values), DISTANCE_SENSOR's signal quality and
// MISSION_CURRENT's mission state (MISSION_STATE values).
#include "gcs/GCS_MAVLINK.hpp"
#include "estimation/ekf3/NavEKF3.hpp"

#include <gtest/gtest.h>

namespace {

TEST(NavSenders, FilterStatusBecomesEkfStatusFlags)
{
    struct Case {
        const char *what;
        uint32_t status;
        uint16_t flags;
    };
    const uint32_t INIT = NavEKF3::STATUS_INITALIZED;
    const Case cases[] = {
        // EKF_ATTITUDE 1, EKF_VELOCITY_HORIZ 2, EKF_VELOCITY_VERT 4,
        // EKF_POS_HORIZ_REL 8, EKF_POS_HORIZ_ABS 16, EKF_POS_VERT_ABS 32.
        {"aligned with GPS", INIT | 0x3F, 0x3F},
        {"nothing yet, not initialised", 0, 1024},
        {"constant position mode", INIT | 1 | 128, 129},
        // PRED_POS_HORIZ_REL 256 and _ABS 512 pass; takeoff (bit 10 of
        // the filter) must not read as EKF_UNINITIALIZED.
        {"predicted positions, takeoff bit", INIT | 768 | NavEKF3::STATUS_TAKEOFF_DETECTED, 768},
        {"GPS glitching", INIT | 3 | NavEKF3::STATUS_GPS_GLITCHING, 3 | 32768},
        {"using GPS is not a flag", INIT | NavEKF3::STATUS_USING_GPS, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GCS_MAVLINK::ekf_status_flags(c.status), c.flags) << c.what;
    }
}

TEST(NavSenders, DistanceSensorSignalQuality)
{
    struct Case {
        int8_t pct;
        uint8_t quality;
    };
    // 0 is "unknown" on the wire: a known 0 % and 1 % both read 1 (worst).
    const Case cases[] = {{-1, 0},  {0, 1},     {1, 1},   {2, 2},
                          {57, 57}, {100, 100}, {101, 1}, {127, 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(GCS_MAVLINK::distance_sensor_quality(c.pct), c.quality) << int(c.pct);
    }
}

TEST(NavSenders, MissionStateFromTheStore)
{
    struct Case {
        uint16_t num_commands;
        uint8_t run_state;
        uint8_t state;
    };
    // MISSION_STATE: 0 unknown, 1 no mission, 2 not started, 3 active,
    // 5 complete.
    const Case cases[] = {
        {0, GCS_MAVLINK::MISSION_RUN_RUNNING, 1},  {1, GCS_MAVLINK::MISSION_RUN_STOPPED, 1},
        {2, GCS_MAVLINK::MISSION_RUN_STOPPED, 2},  {5, GCS_MAVLINK::MISSION_RUN_RUNNING, 3},
        {5, GCS_MAVLINK::MISSION_RUN_COMPLETE, 5}, {5, 7, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GCS_MAVLINK::mission_state(c.num_commands, c.run_state), c.state)
            << c.num_commands << " commands, run state " << int(c.run_state);
    }
}

} // namespace
