/*
 * Gives the flow drivers their shared corrections, read from the front end's parameters at each
 * call, so a changed value takes effect on the next measurement.
 */
#include "sensors/opticalflow/OpticalFlow_backend.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"

#include <cfloat>
#include <cmath>

namespace {

// Hundredths of a degree to radians: 9000 becomes about 1.5708.
constexpr float RAD_PER_CDEG = 0.01f * 3.14159265f / 180.0f;
constexpr float UNIT_PER_SCALER = 0.001f;

} // namespace

// Without hal.util the semaphore pointer stays null.
OpticalFlow_backend::OpticalFlow_backend(HK_OpticalFlow &frontend)
    : _frontend(frontend), _sem(hal.util != nullptr ? hal.util->new_semaphore() : nullptr)
{
}

OpticalFlow_backend::~OpticalFlow_backend()
{
    delete _sem;
}

void OpticalFlow_backend::_update_frontend(const HK_OpticalFlow::OpticalFlow_state &state)
{
    _frontend.update_state(state);
}

void OpticalFlow_backend::_applyYaw(Vector2<float> &v) const
{
    const float angle_rad = float(_frontend._yawAngle_cd.get()) * RAD_PER_CDEG;
    if (fabsf(angle_rad) < FLT_EPSILON) {
        return;
    }
    v.rotate(angle_rad);
}

// The parameter counts thousandths around 1: 0 leaves the flow as it is, 200 gives 1.2 and -100
// gives 0.9.
float OpticalFlow_backend::_flowScaleFactorX() const
{
    return 1.0f + UNIT_PER_SCALER * float(_frontend._flowScalerX.get());
}

float OpticalFlow_backend::_flowScaleFactorY() const
{
    return 1.0f + UNIT_PER_SCALER * float(_frontend._flowScalerY.get());
}

Vector2<float> OpticalFlow_backend::body_rates_xy() const
{
    const Vector3<float> g = _frontend.neighbours().gyro_estimate();
    return Vector2<float>(g.x, g.y);
}
