#pragma once
// HK_OpticalFlowNeighbours: what the optical-flow front end and its
// drivers need of the estimator, which sits above the sensors: the body
// rates, the push of each measurement, and the last flow sample the
// estimator fused (for the scale calibration). The defaults are neutral:
// zero rates, pushes dropped, no fused sample. The vehicle installs its
// implementation with HK_OpticalFlow::set_neighbours().
//
// Context: main thread (the PX4Flow driver delivers on the main thread
// too, see HK_OpticalFlow_PX4Flow).

#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"

#include <cstdint>

class HK_OpticalFlowNeighbours {
public:
    // The estimator's body rates (x, y, z), rad/s.
    virtual Vector3<float> gyro_estimate() const { return Vector3<float>(); }
    // Hands one measurement to the estimator: surface quality (0-255),
    // flow and body rates (rad/s), the measurement time (ms), the sensor
    // position in body axes (m) and the height override (m, 0 none).
    virtual void write_flow(uint8_t quality, const Vector2<float> &flow_rate_rad_s,
                            const Vector2<float> &body_rate_rad_s, uint32_t time_ms,
                            const Vector3<float> &pos_offset_m, float height_override_m)
    {
        (void)quality;
        (void)flow_rate_rad_s;
        (void)body_rate_rad_s;
        (void)time_ms;
        (void)pos_offset_m;
        (void)height_override_m;
    }
    // The estimator's latest fused flow sample: its time (ms), the flow
    // and body rates and the line-of-sight prediction (rad/s); false
    // without one.
    virtual bool fused_flow_sample(uint32_t &time_ms, Vector2<float> &flow_rate_rad_s,
                                   Vector2<float> &body_rate_rad_s,
                                   Vector2<float> &los_pred_rad_s) const
    {
        (void)time_ms;
        (void)flow_rate_rad_s;
        (void)body_rate_rad_s;
        (void)los_pred_rad_s;
        return false;
    }

protected:
    ~HK_OpticalFlowNeighbours() = default;
};
