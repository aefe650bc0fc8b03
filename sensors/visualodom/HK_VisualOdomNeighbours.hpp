#pragma once
// HK_VisualOdomNeighbours: what the visual-odometry front end and its
// backends need of the estimator, which sits above the sensors, and of
// the logger: the three external-navigation pushes, the estimator's yaw
// once its own heading is settled, its attitude and its position from the
// origin, and the writing of one log record. The defaults are neutral:
// pushes dropped, no yaw, attitude or position, records written through
// the logger front end. The vehicle installs its implementation with
// HK_VisualOdom::set_neighbours().
//
// Context: main thread.

#include "core/math/QuaternionT.hpp"
#include "core/math/Vector3.hpp"

#include <cstdint>

class HK_VisualOdomNeighbours {
public:
    // A pose: position (m, north-east-down from the sensor's origin),
    // attitude (body to earth), position error (m), attitude error (rad),
    // the sample's time on this board's clock (ms), the sensor delay (ms)
    // and the time of the sender's last frame reset (ms, 0 none).
    virtual void write_ext_nav(const Vector3<float> &pos_m, const Quaternion &att, float pos_err_m,
                               float ang_err_rad, uint32_t time_ms, uint16_t delay_ms,
                               uint32_t reset_time_ms);
    // A velocity (m/s, north-east-down) with its error (m/s), time (ms)
    // and delay (ms).
    virtual void write_ext_nav_vel(const Vector3<float> &vel_m_s, float err_m_s, uint32_t time_ms,
                                   uint16_t delay_ms);
    // Body-frame increments: quality (percent), position (m) and angle
    // (rad) increments over del_time_s, the time (ms), the delay (ms) and
    // the sensor's position in body axes (m).
    virtual void write_body_odom(float quality, const Vector3<float> &del_pos_m,
                                 const Vector3<float> &del_ang_rad, float del_time_s,
                                 uint32_t time_ms, uint16_t delay_ms,
                                 const Vector3<float> &pos_offset_m);
    // The estimator's yaw (rad) when a camera may be aligned to it: it is
    // initialised, does not take its yaw from external navigation, and its
    // fallback attitude has its first heading. False otherwise.
    virtual bool yaw_for_alignment(float &yaw_rad) const;
    // The estimator's attitude (body to earth); false without one.
    virtual bool attitude(Quaternion &att) const;
    // The estimator's position from its origin (north, east, down, m);
    // false without one.
    virtual bool position_ned_origin(Vector3<float> &pos_m) const;
    // Writes one complete log record (header bytes included).
    virtual void write_record(const void *record, uint16_t len);

protected:
    ~HK_VisualOdomNeighbours() = default;
};
