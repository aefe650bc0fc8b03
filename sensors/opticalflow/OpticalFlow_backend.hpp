#pragma once
// OpticalFlow_backend: the base of the optical-flow drivers. A driver
// turns its sensor's raw counts into a measurement (surface quality, flow
// rate, body rate) and hands it to the front end with _update_frontend.
// The base gives every driver the same scale factors (FLOW_FXSCALER,
// FLOW_FYSCALER), the yaw rotation (FLOW_ORIENT_YAW), the I2C address
// offset (FLOW_ADDR), the estimator's body rates, and a semaphore for the
// data a driver shares with a bus or CAN thread.
//
// Owned by the front end; lives until power-off. Context: main thread
// unless a driver says otherwise.

#include "core/math/Vector2.hpp"
#include "hal/HK_HAL_Namespace.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"
#include "sensors/opticalflow/HK_OpticalFlow.hpp"

#include <cstdint>

class OpticalFlow_backend {
public:
    explicit OpticalFlow_backend(HK_OpticalFlow &frontend);
    virtual ~OpticalFlow_backend();
    OpticalFlow_backend(const OpticalFlow_backend &) = delete;
    OpticalFlow_backend &operator=(const OpticalFlow_backend &) = delete;

    // Start-up after detection (default: nothing).
    virtual void init() {}
    // The front end's 200 Hz cycle.
    virtual void update() = 0;
    // An OPTICAL_FLOW message (default: ignored).
    virtual void handle_msg(const mavlink_message_t &msg) { (void)msg; }

protected:
    // Hands a measurement to the front end (update_state).
    void _update_frontend(const HK_OpticalFlow::OpticalFlow_state &state);
    // Rotates v counter-clockwise by FLOW_ORIENT_YAW; nothing for an angle
    // below FLT_EPSILON in magnitude.
    void _applyYaw(Vector2<float> &v) const;
    // The scale factors 1 + 0.001 x FLOW_FXSCALER and FLOW_FYSCALER.
    float _flowScaleFactorX() const;
    float _flowScaleFactorY() const;
    // FLOW_ADDR, added to a sensor's base I2C address.
    uint8_t get_address() const { return _frontend.get_address(); }
    // The estimator's body rates about x and y, rad/s.
    Vector2<float> body_rates_xy() const;

    HK_OpticalFlow &_frontend;
    HK_HAL::Semaphore *_sem;
};
