/*
 * Switch actions are passed to the vehicle's own subsystems, each through the one borrowed vehicle
 * reference. Where a subsystem call gives a result, as arming, the camera and the optical flow
 * check do, that result goes back to the caller. The other actions return true once the request is
 * handed over, so true there does not confirm an effect.
 */
#include "vehicle/TrakonAuxTargets.hpp"

#include "vehicle/Trakon.hpp"

bool TrakonAuxTargets::arm()
{
    // The armed test comes first, so a switch moved while already armed reports success without a
    // second arming request. Otherwise the answer is that of the arming attempt.
    return _v.arming.is_armed() || _v.arming.arm(HK_Arming::Method::AUXSWITCH, true);
}

bool TrakonAuxTargets::disarm()
{
    return !_v.arming.armed_flag() || _v.arming.disarm(HK_Arming::Method::AUXSWITCH, true);
}

bool TrakonAuxTargets::is_armed()
{
    return _v.arming.is_armed();
}

bool TrakonAuxTargets::set_relay(uint8_t index, bool on)
{
    _v.outputs.relay.set(index, on);
    return true;
}

bool TrakonAuxTargets::camera_take_picture()
{
    return _v.cameras.camera.take_picture();
}

bool TrakonAuxTargets::camera_record_video(bool on)
{
    return _v.cameras.camera.record_video(on);
}

bool TrakonAuxTargets::set_emergency_stop(bool on)
{
    _v.outputs.srv.set_emergency_stop(on);
    return true;
}

bool TrakonAuxTargets::logging_pause(bool pause)
{
    _v.logger.set_log_pause(pause);
    return true;
}

bool TrakonAuxTargets::notify_lost_vehicle(bool on)
{
    HK_Notify::flags.vehicle_lost = on;
    return true;
}

bool TrakonAuxTargets::vtx_power_level(uint8_t position)
{
    // The notify flags supply the armed state here, not the arming object, so the power choice
    // follows what is currently being notified.
    _v.vtx.change_power(int8_t(position), HK_Notify::flags.armed != 0);
    return true;
}

bool TrakonAuxTargets::airspeed_force_off(bool on)
{
    _v.airspeed.set_force_disable_use(on);
    return true;
}

bool TrakonAuxTargets::optflow_present()
{
    return _v.optflow.enabled();
}

bool TrakonAuxTargets::optflow_calibrate(bool start)
{
    // Both edges of the switch matter: high starts the calibration, and going low is what stops
    // it.
    if (start) {
        _v.optflow.start_calibration();
    } else {
        _v.optflow.stop_calibration();
    }
    return true;
}

bool TrakonAuxTargets::visual_odometry_align_yaw()
{
    _v.visual_odom.request_align_yaw_to_ahrs();
    return true;
}

bool TrakonAuxTargets::fence_enable(bool on)
{
    _v.fence.enable(on);
    return true;
}

bool TrakonAuxTargets::avoidance_enable(bool on)
{
    _v.avoid.proximity_avoidance_enable(on);
    return true;
}

bool TrakonAuxTargets::ekf_request_yaw_reset()
{
    _v.ahrs.request_yaw_reset();
    return true;
}
