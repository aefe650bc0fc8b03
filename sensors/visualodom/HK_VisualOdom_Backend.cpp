/*
 * Holds what the backends share: sample health, reset tracking, error limits, body-frame
 * increments and log records. An increment message is unpacked, checked for finite values, rotated
 * to the mounting orientation, counted for health, pushed to the estimator and then logged.
 * Rejected increments leave before any state changes, so a stream of bad data lets health run out.
 * Estimator and log output both go through the front end's neighbours.
 */
#include "sensors/visualodom/HK_VisualOdom_Backend.hpp"

#include "core/logger/LogStructure.hpp"
#include "hal/HK_HAL_System.hpp"
#include "sensors/visualodom/HK_VisualOdom.hpp"
#include "sensors/visualodom/LogStructure_VisualOdom.hpp"

#include <cmath>
#include <cstring>

namespace {

constexpr float US_TO_S = 1.0e-6f;

// Little-endian reads of the increments payload.
uint64_t le_u64(const uint8_t *p)
{
    uint64_t v = 0;
    // Starts at the most significant byte, so the result does not depend on the host's byte order.
    // Bytes 0x10, 0x27 and six zeros give 10000.
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

float le_float(const uint8_t *p)
{
    // Each byte is widened before shifting, since a top byte of 0x80 or more would not fit a
    // signed int after a shift by 24.
    const uint32_t bits =
        uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    float f;
    // Copying the bits avoids the aliasing and alignment trouble of a pointer cast.
    memcpy(&f, &bits, sizeof(f));
    return f;
}

Vector3<float> le_vector(const uint8_t *p)
{
    return Vector3<float>(le_float(p), le_float(p + 4), le_float(p + 8));
}

} // namespace

bool HK_VisualOdom_Backend::finite_vector(const Vector3<float> &v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Tests only for finite components; the length is not checked or normalised.
bool HK_VisualOdom_Backend::finite_quaternion(const Quaternion &q)
{
    return std::isfinite(q.q1) && std::isfinite(q.q2) && std::isfinite(q.q3) && std::isfinite(q.q4);
}

bool HK_VisualOdom_Backend::healthy() const
{
    // Without the flag, the first 300 ms after boot would read as healthy, as _last_update_ms
    // starts at 0. The unsigned difference stays right when millis() wraps. A sample at 1000 ms
    // counts until 1299 ms.
    return _have_sample && HK_HAL::millis() - _last_update_ms < HEALTH_TIMEOUT_MS;
}

void HK_VisualOdom_Backend::note_sample()
{
    // Uses the arrival time, not the sender's stamp, so health follows the link.
    _last_update_ms = HK_HAL::millis();
    _have_sample = true;
}

uint32_t HK_VisualOdom_Backend::get_reset_timestamp_ms(uint8_t reset_counter)
{
    // Any difference counts, including the wrap from 255 to 0. The stored counter starts at 0, so
    // a sender whose first value is 3 registers a reset at once, while one starting at 0 does not.
    if (reset_counter != _last_reset_counter) {
        _last_reset_counter = reset_counter;
        _reset_timestamp_ms = HK_HAL::millis();
    }
    return _reset_timestamp_ms;
}

float HK_VisualOdom_Backend::limit_error(float err, float low, float high)
{
    // The negated test catches NaN, for which every ordered comparison is false. With limits 0.2
    // and 100, an error of 0 gives 0.2, 5 stays 5 and 500 gives 100.
    if (!(err >= low)) {
        return low; // below the limit, or NaN
    }
    return err > high ? high : err;
}

void HK_VisualOdom_Backend::handle_vision_position_delta_msg(const mavlink_message_t &msg)
{
    // Field offsets of VISION_POSITION_DELTA: time stamp 0, time step 8,
    // angle increments 16, position increments 28, confidence 40. The
    // trailing zeros a sender may cut read back as zeros.
    uint8_t payload[DELTA_PAYLOAD_LEN] = {};
    // Bounds the copy to the local buffer when a longer message arrives.
    const uint8_t len = msg.len < DELTA_PAYLOAD_LEN ? msg.len : DELTA_PAYLOAD_LEN;
    memcpy(payload, msg.payload, len);
    const uint64_t time_delta_us = le_u64(payload + 8);
    Vector3<float> angle_delta_rad = le_vector(payload + 16);
    Vector3<float> position_delta_m = le_vector(payload + 28);
    const float confidence = le_float(payload + 40);

    // Increments that are not numbers would poison the estimator's state.
    if (!finite_vector(angle_delta_rad) || !finite_vector(position_delta_m) ||
        !std::isfinite(confidence)) {
        return;
    }

    // Both increments take the same rotation, so they stay in one common frame.
    const Rotation orient = _frontend.get_orientation();
    angle_delta_rad.rotate(orient);
    position_delta_m.rotate(orient);

    note_sample();
    // The sender's time stamp is not read, so the sample is dated by its arrival on this board's
    // clock.
    const uint32_t now_ms = HK_HAL::millis();
    const float time_delta_s = float(time_delta_us) * US_TO_S;
    _frontend.neighbours().write_body_odom(confidence, position_delta_m, angle_delta_rad,
                                           time_delta_s, now_ms, _frontend.get_delay_ms(),
                                           _frontend.get_pos_offset());
    Write_VisualOdom(time_delta_s, angle_delta_rad, position_delta_m, confidence);
}

void HK_VisualOdom_Backend::Write_VisualOdom(float time_delta_s,
                                             const Vector3<float> &angle_delta_rad,
                                             const Vector3<float> &position_delta_m,
                                             float confidence)
{
    // Values are matched to fields by position, so their order must follow the struct's
    // declaration.
    const log_VisualOdom rec{
        HEAD_BYTE1,         HEAD_BYTE2,         LOG_VISUALODOM_MSG, HK_HAL::micros64(),
        time_delta_s,       angle_delta_rad.x,  angle_delta_rad.y,  angle_delta_rad.z,
        position_delta_m.x, position_delta_m.y, position_delta_m.z, confidence,
    };
    _frontend.neighbours().write_record(&rec, sizeof(rec));
}

void HK_VisualOdom_Backend::Write_VisualPosition(uint64_t remote_us, uint32_t time_ms,
                                                 const Vector3<float> &pos_m, float roll_deg,
                                                 float pitch_deg, float yaw_deg, float pos_err_m,
                                                 float ang_err_rad, uint8_t reset_counter,
                                                 bool ignored, int8_t quality)
{
    // Attitude is logged in degrees, but its error stays in radians.
    const log_VisualPosition rec{
        HEAD_BYTE1, HEAD_BYTE2,  LOG_VISUALPOS_MSG, HK_HAL::micros64(),
        remote_us,  time_ms,     pos_m.x,           pos_m.y,
        pos_m.z,    roll_deg,    pitch_deg,         yaw_deg,
        pos_err_m,  ang_err_rad, reset_counter,     uint8_t(ignored ? 1 : 0),
        quality,
    };
    _frontend.neighbours().write_record(&rec, sizeof(rec));
}

void HK_VisualOdom_Backend::Write_VisualVelocity(uint64_t remote_us, uint32_t time_ms,
                                                 const Vector3<float> &vel_m_s,
                                                 uint8_t reset_counter, bool ignored,
                                                 int8_t quality)
{
    // There is no error argument, so the configured velocity noise is logged in its place.
    const log_VisualVelocity rec{
        HEAD_BYTE1,        HEAD_BYTE2,
        LOG_VISUALVEL_MSG, HK_HAL::micros64(),
        remote_us,         time_ms,
        vel_m_s.x,         vel_m_s.y,
        vel_m_s.z,         _frontend.get_vel_noise(),
        reset_counter,     uint8_t(ignored ? 1 : 0),
        quality,
    };
    _frontend.neighbours().write_record(&rec, sizeof(rec));
}
