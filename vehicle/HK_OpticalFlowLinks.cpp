/*
 * Each call goes straight to the borrowed AHRS with no state, check or unit conversion here, so
 * arguments must already be in the units their names give.
 */
#include "vehicle/HK_OpticalFlowLinks.hpp"

#include "estimation/ahrs/HK_AHRS.hpp"

Vector3<float> HK_OpticalFlowLinks::gyro_estimate() const
{
    return _ahrs.get_gyro();
}

void HK_OpticalFlowLinks::write_flow(uint8_t quality, const Vector2<float> &flow_rate_rad_s,
                                     const Vector2<float> &body_rate_rad_s, uint32_t time_ms,
                                     const Vector3<float> &pos_offset_m, float height_override_m)
{
    _ahrs.writeOptFlowMeas(quality, flow_rate_rad_s, body_rate_rad_s, time_ms, pos_offset_m,
                           height_override_m);
}

// Nothing here sets the four outputs beforehand, so on false they hold whatever the caller or the
// AHRS left.
bool HK_OpticalFlowLinks::fused_flow_sample(uint32_t &time_ms, Vector2<float> &flow_rate_rad_s,
                                            Vector2<float> &body_rate_rad_s,
                                            Vector2<float> &los_pred_rad_s) const
{
    return _ahrs.getOptFlowSample(time_ms, flow_rate_rad_s, body_rate_rad_s, los_pred_rad_s);
}
