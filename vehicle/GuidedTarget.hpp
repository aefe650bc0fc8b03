#pragma once
// GuidedTarget: what a ground station's velocity, yaw and yaw-rate target
// (SET_POSITION_TARGET_LOCAL_NED / _GLOBAL_INT without a position, and
// SET_ATTITUDE_TARGET) asks of the Guided mode: a heading and speed, a
// turn rate and speed, or nothing (the message is ignored). The link
// (GCS_MAVLINK_Trakon) decodes the message, this turns its fields into
// one demand, and the link hands that to ModeGuided. Pure functions, any
// thread.

#include <cstdint>

struct GuidedTarget {
    enum class Kind : uint8_t { NONE, HEADING_AND_SPEED, TURN_RATE_AND_SPEED };
    Kind kind = Kind::NONE;
    float heading_cd = 0.0f;    // centidegrees, -18000..18000 in body frames
    float turn_rate_cds = 0.0f; // centidegrees per second
    float speed_m_s = 0.0f;     // negative: backwards

    // POSITION_TARGET_TYPEMASK bits the rules read.
    static constexpr uint16_t IGNORE_VX = 1U << 3;
    static constexpr uint16_t IGNORE_VY = 1U << 4;
    static constexpr uint16_t IGNORE_AX = 1U << 6;
    static constexpr uint16_t IGNORE_AY = 1U << 7;
    static constexpr uint16_t IGNORE_YAW = 1U << 10;
    static constexpr uint16_t IGNORE_YAW_RATE = 1U << 11;
    // ATTITUDE_TARGET_TYPEMASK bits.
    static constexpr uint8_t ATT_IGNORE_YAW_RATE = 1U << 2;
    static constexpr uint8_t ATT_IGNORE_THROTTLE = 1U << 6;

    // A target without a position. vx, vy m/s; yaw rad; yaw_rate rad/s;
    // speed_max_m_s the mode's default speed (the speed's limit). With
    // body_yaw_cd set (a body frame), the velocity's direction and the yaw
    // are relative to that heading and the result wraps to +-18000 cd.
    // Acceleration targets are ignored, and so are velocity with both yaw
    // and yaw rate, or neither velocity, yaw nor yaw rate.
    static GuidedTarget from_velocity_and_yaw(uint16_t type_mask, float vx, float vy, float yaw,
                                              float yaw_rate, float speed_max_m_s,
                                              bool body_frame = false, float body_yaw_cd = 0.0f);

    // SET_ATTITUDE_TARGET: thrust -1..1 (beyond: limited) times
    // speed_max_m_s; with the yaw rate ignored, the quaternion's (w, x, y,
    // z) yaw as heading (0..36000 cd), else the body yaw rate (rad/s) as
    // turn rate. Nothing when the throttle is ignored.
    static GuidedTarget from_attitude(uint8_t type_mask, const float q[4], float body_yaw_rate,
                                      float thrust, float speed_max_m_s);
};
