#pragma once
// HK_OpticalFlowLinks: the vehicle's side of the optical-flow front end's
// seams: the AHRS's body rates, its flow push and the estimator's last
// fused flow sample (for the scale calibration).
//
// Borrows the AHRS (the vehicle's; it outlives the links). Context: main
// thread.

#include "sensors/opticalflow/HK_OpticalFlowNeighbours.hpp"

class HK_AHRS;

class HK_OpticalFlowLinks final : public HK_OpticalFlowNeighbours {
public:
    explicit HK_OpticalFlowLinks(HK_AHRS &ahrs) : _ahrs(ahrs) {}
    Vector3<float> gyro_estimate() const override;
    void write_flow(uint8_t quality, const Vector2<float> &flow_rate_rad_s,
                    const Vector2<float> &body_rate_rad_s, uint32_t time_ms,
                    const Vector3<float> &pos_offset_m, float height_override_m) override;
    bool fused_flow_sample(uint32_t &time_ms, Vector2<float> &flow_rate_rad_s,
                           Vector2<float> &body_rate_rad_s,
                           Vector2<float> &los_pred_rad_s) const override;

private:
    HK_AHRS &_ahrs;
};
