/*
 * Answers each of the estimator's questions from the vehicle's present state and keeps nothing
 * between calls beyond the vehicle reference. Where a source has no answer, the result is a zero
 * vector, a cleared valid flag or a false return.
 */
#include "vehicle/precland/QV_PrecLandLinks.hpp"

#include "estimation/ekf3/NavEKF3.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/StatusTextSink.hpp"
#include "vehicle/Trakon.hpp"
#include "vehicle/precland/LogStructure_PrecLand.hpp"

uint32_t QV_PrecLandLinks::millis()
{
    return HK_HAL::millis();
}

uint64_t QV_PrecLandLinks::micros64()
{
    return HK_HAL::micros64();
}

void QV_PrecLandLinks::inertial(QV_PrecLand_Inertial &frame)
{
    frame.body_to_ned = _v.ahrs.get_rotation_body_to_ned();
    float dt = 0.0f;
    // The step's dt is dropped because the estimator fills the frame's own. On failure the vector
    // is zeroed, so an older step left in the caller's frame is not applied again.
    if (!_v.ahrs.getCorrectedDeltaVelocityNED(frame.corrected_dv, dt)) {
        frame.corrected_dv = Vector3<float>();
    }
    uint32_t status = 0;
    const bool horiz_vel =
        _v.ahrs.get_filter_status(status) && (status & NavEKF3::STATUS_HORIZ_VEL) != 0;
    // The velocity call comes first in the condition, so vel_ned is requested even when the
    // horizontal flag is clear.
    frame.valid = _v.ahrs.get_velocity_NED(frame.vel_ned) && horiz_vel;
}

Vector3<float> QV_PrecLandLinks::gyro()
{
    return _v.ahrs.get_gyro();
}

Vector3<float> QV_PrecLandLinks::imu_pos_offset()
{
    return _v.ins.get_imu_pos_offset(_v.ahrs.get_primary_accel_index());
}

bool QV_PrecLandLinks::position_ne(Vector2<float> &pos_ne_m)
{
    const VT_AttitudeControl::Inputs &in = _v.control.inputs();
    if (!in.have_position) {
        return false;
    }
    pos_ne_m = Vector2<float>(in.pos_north_m, in.pos_east_m);
    return true;
}

void QV_PrecLandLinks::send_text(uint8_t severity, const char *text)
{
    HK_HAL::StatusTextSink::send(severity, "%s", text);
}

void QV_PrecLandLinks::write_log(const QV_PrecLand_LogFields &f)
{
    // The initialisers are positional: their order must follow log_Precland's members, as the
    // struct is written out as raw bytes.
    const log_Precland pkt{0xA3,
                           0x95,
                           LOG_PRECLAND_MSG,
                           HK_HAL::micros64(),
                           f.healthy,
                           f.target_acquired,
                           f.pos_x_cm,
                           f.pos_y_cm,
                           f.vel_x_cm_s,
                           f.vel_y_cm_s,
                           f.meas_x_cm,
                           f.meas_y_cm,
                           f.meas_z_cm,
                           f.last_meas_ms,
                           f.outlier_count,
                           f.estimator};
    (void)_v.logger.WriteBlock(&pkt, sizeof(pkt));
}
