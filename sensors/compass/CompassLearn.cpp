/*
 * Waits for flight conditions that give a usable yaw, then hands that yaw to the front end's
 * fixed-yaw calibration. update() is a chain of gates that returns at the first one not met, so a
 * step leaves nothing behind for the next. Success clears the learn parameter, which closes the
 * first gate from then on.
 */
#include "sensors/compass/CompassLearn.hpp"

#include "hal/StatusTextSink.hpp"
#include "sensors/compass/HK_Compass.hpp"
#include "sensors/compass/HK_CompassNeighbours.hpp"

#include <cmath>

namespace {
constexpr float RAD_TO_DEG = 57.29578f;
// Every compass state.
constexpr uint8_t ALL_COMPASSES = 7;
} // namespace

CompassLearn::CompassLearn(Compass &compass, const HK_CompassNeighbours &neighbours)
    : _compass(compass), _neighbours(neighbours)
{
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                 "CompassLearn: Initialised");
}

void CompassLearn::update()
{
    uint32_t moving_ms = 0;
    if (_compass._learn.get() != 3 || !_neighbours.armed() ||
        !_neighbours.likely_flying_ms(moving_ms) || moving_ms <= MOVING_MIN_MS) {
        return;
    }
    float roll_rad = 0.0f;
    float pitch_rad = 0.0f;
    _neighbours.ahrs_roll_pitch_rad(roll_rad, pitch_rad);
    if (fabsf(pitch_rad) > PITCH_MAX_RAD) {
        return;
    }
    float yaw_rad = 0.0f;
    float variance = 0.0f;
    uint8_t clip_count = 0;
    // The negated upper limit also turns away a NaN variance, which a plain >= test would let
    // through.
    if (!_neighbours.yaw_estimate(yaw_rad, variance, clip_count) || variance < YAW_VARIANCE_MIN ||
        clip_count > CLIP_COUNT_MAX || !(variance < YAW_VARIANCE_MAX)) {
        return;
    }
    // Zero latitude and longitude make the calibration look up the position itself.
    if (_compass.mag_cal_fixed_yaw(yaw_rad * RAD_TO_DEG, ALL_COMPASSES, 0.0f, 0.0f, true) !=
        Compass::MAV_RESULT_ACCEPTED) {
        return;
    }
    _compass._learn.set_and_save(0);
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "CompassLearn: Finished");
}
