// Simple avoidance's neighbours over the vehicle's AHRS and logger.
#include "vehicle/TrakonAvoidServices.hpp"

#include "hal/HK_HAL.hpp"
#include "vehicle/Trakon.hpp"
#include "vehicle/avoidance/LogStructure_Avoid.hpp"

// Milliseconds from the HAL clock wrap after about 49.7 days in 32 bits, so intervals should be
// taken by unsigned subtraction.
uint32_t TrakonAvoidServices::now_ms() const
{
    return HK_HAL::millis();
}

bool TrakonAvoidServices::get_position_NE_home_cm(Vector2<float> &pos_cm) const
{
    Vector2<float> pos_m;
    // Without an estimate relative to home the caller's vector stays untouched, so it must check
    // the result before using pos_cm.
    if (!_v.ahrs.get_relative_position_NE_home(pos_m)) {
        return false;
    }
    // The AHRS answers in metres and avoidance works in centimetres: 1.5 m north becomes 150.
    pos_cm = pos_m * 100.0f;
    return true;
}

bool TrakonAvoidServices::get_position_NE_origin_cm(Vector2<float> &pos_cm) const
{
    Vector2<float> pos_m;
    if (!_v.ahrs.get_relative_position_NE_origin(pos_m)) {
        return false;
    }
    pos_cm = pos_m * 100.0f;
    return true;
}

void TrakonAvoidServices::write_simple_avoidance(uint8_t state, const Vector3<float> &desired_m_s,
                                                 const Vector3<float> &modified_m_s, bool back_up)
{
    // Value initialisation clears the members before they are filled. The record is written as raw
    // bytes of this struct, so its layout must match the log structure defined for this message
    // id.
    log_SimpleAvoid pkt{};
    pkt.head1 = HEAD_BYTE1;
    pkt.head2 = HEAD_BYTE2;
    pkt.msgid = LOG_SIMPLE_AVOID_MSG;
    pkt.time_us = HK_HAL::micros64();
    pkt.state = state;
    pkt.desired_vel_x = desired_m_s.x;
    pkt.desired_vel_y = desired_m_s.y;
    pkt.desired_vel_z = desired_m_s.z;
    pkt.modified_vel_x = modified_m_s.x;
    pkt.modified_vel_y = modified_m_s.y;
    pkt.modified_vel_z = modified_m_s.z;
    pkt.backing_up = back_up ? 1 : 0;
    (void)_v.logger.WriteBlock(&pkt, sizeof(pkt));
}
