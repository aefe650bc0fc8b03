/*
 * Turns received messages into one held line of sight that update() lets expire. handle_msg()
 * finishes its checks before it stores anything, so a rejected message leaves the previous
 * measurement, its time and its distance as they were.
 */
#include "vehicle/precland/QV_PrecLand_Companion.hpp"

#include "vehicle/precland/QV_PrecLand.hpp"

#include <cmath>

void QV_PrecLand_Companion::init()
{
    _healthy = true;
}

void QV_PrecLand_Companion::update()
{
    // Once cleared, the flag stays down until another message is accepted; an age of 1000 ms still
    // counts, 1001 does not.
    _have_los_meas = _have_los_meas && _services.millis() - _los_meas_time_ms <= MEAS_KEEP_MS;
}

bool QV_PrecLand_Companion::get_los_body(Vector3<float> &dir_body)
{
    if (!_have_los_meas) {
        return false;
    }
    dir_body = _los_meas_body;
    return true;
}

void QV_PrecLand_Companion::handle_msg(const mavlink_landing_target_t &packet, uint32_t time_ms)
{
    if (!std::isfinite(packet.angle_x) || !std::isfinite(packet.angle_y) ||
        !std::isfinite(packet.distance) || !std::isfinite(packet.x) || !std::isfinite(packet.y) ||
        !std::isfinite(packet.z)) {
        return;
    }
    Vector3<float> los;
    if (packet.position_valid == 1) {
        if (packet.frame != FRAME_BODY_FRD) {
            if (!_wrong_frame_reported) {
                _wrong_frame_reported = true;
                _services.send_text(6, "Plnd: Frame not supported ");
            }
            return;
        }
        if (!(packet.distance > 0.0f)) {
            return;
        }
        // (0, 3, 4) with distance 5 gives (0, 0.6, 0.8); the length is 1 only when distance
        // matches the position's own length.
        los = Vector3<float>(packet.x, packet.y, packet.z) / packet.distance;
    } else {
        los = Vector3<float>(-tanf(packet.angle_x), tanf(packet.angle_y), 1.0f);
        const float len = los.length();
        if (!std::isfinite(len) || len <= 0.0f) {
            return;
        }
        los /= len;
    }
    _distance_to_target = packet.distance;
    _los_meas_body = los;
    _los_meas_time_ms = time_ms;
    _have_los_meas = true;
}
