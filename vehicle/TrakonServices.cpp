/*
 * Answers the vehicle base's requests by passing them to members of the vehicle, reached through
 * the one reference _v, or to the shared parameter store, file system and notify flags. Nothing is
 * cached here, so an answer is as fresh as the member it comes from. A few bodies join steps whose
 * order matters: the card remount, the visual odometry and airspeed start-up, and the fence
 * update, which runs only while it holds the fence store's lock.
 */
#include "vehicle/TrakonServices.hpp"

#include "filesystem/HK_Filesystem.hpp"
#include "vehicle/Trakon.hpp"

void TrakonServices::setup_sketch_defaults()
{
    HK_Param::setup_sketch_defaults();
}

bool TrakonServices::check_var_info()
{
    return HK_Param::var_info_valid();
}

void TrakonServices::flush_parameters()
{
    HK_Param::flush();
}

void TrakonServices::invalidate_parameter_count()
{
    HK_Param::invalidate_count();
}

// The card mounted before the parameters loaded (for the storage backup)
// is mounted again at the stored SD bus slowdown.
bool TrakonServices::sd_slowdown_set()
{
    // Any nonzero stored value counts as set; the size of the slowdown is not looked at here.
    return _v.board_config._sd_slowdown.get() != 0;
}

void TrakonServices::remount_sdcard()
{
    // The unmount comes first so that the retry starts from an unmounted card. The result of the
    // retry is dropped, so the caller is not told when the card fails to come back.
    HK::FS().unmount();
    (void)HK::FS().retry_mount();
}

void TrakonServices::init_safety()
{
    _v.board_config.init_safety();
}

void TrakonServices::gcs_init()
{
    _v.gcs_front.init();
}

void TrakonServices::gcs_setup_console()
{
    _v.gcs_front.setup_console();
}

void TrakonServices::gcs_update_receive()
{
    _v.gcs_front.update_receive();
}

void TrakonServices::gcs_update_send()
{
    _v.gcs_front.update_send();
}

void TrakonServices::gcs_send_message(uint8_t id)
{
    _v.gcs_front.send_message(id);
}

void TrakonServices::srv_init()
{
    _v.outputs.srv_init(_v.scheduler.loop_rate_hz());
}

void TrakonServices::zero_rc_outputs()
{
    _v.outputs.srv.zero_rc_outputs();
}

void TrakonServices::esc_telem_update()
{
    _v.outputs.esc_telem.update();
}

void TrakonServices::arming_update()
{
    _v.arming.update();
}

void TrakonServices::accel_cal_update()
{
    _v.ins.acal_update();
}

HK_NotchTarget *TrakonServices::harmonic_notch(uint8_t i)
{
    // The index is tested before the notch is touched: i equal to NUM_NOTCHES already gives
    // nullptr, so callers must check the pointer.
    return i < HK_InertialSensor::NUM_NOTCHES ? &_v.ins.harmonic_notch(i) : nullptr;
}

bool TrakonServices::rpm_reading(uint8_t instance, float &rpm)
{
    return _v.rpm_sensor.get_rpm(instance, rpm);
}

uint8_t TrakonServices::esc_motor_frequencies_hz(uint8_t num_freqs, float *freqs_hz)
{
    return _v.outputs.esc_motor_frequencies_hz(num_freqs, freqs_hz);
}

float TrakonServices::esc_average_motor_rpm()
{
    return _v.outputs.esc_average_motor_rpm();
}

bool TrakonServices::motors_throttle_pct(float &throttle_pct)
{
    return _v.outputs.motors_throttle_pct(throttle_pct);
}

void TrakonServices::ahrs_roll_pitch_rad(float &roll_rad, float &pitch_rad) const
{
    roll_rad = _v.ahrs_roll_rad();
    pitch_rad = _v.ahrs_pitch_rad();
}

bool TrakonServices::is_armed()
{
    return _v.arming.is_armed();
}

bool TrakonServices::last_disarm_was_crash()
{
    return _v.arming.last_disarm_method() == HK_Arming::Method::CRASH;
}

void TrakonServices::notify_update()
{
    _v.notify.update();
}

void TrakonServices::notify_set_rebooting()
{
    HK_Notify::flags.firmware_update = 1;
}

void TrakonServices::vtx_init()
{
    _v.vtx.init();
}

void TrakonServices::vtx_update()
{
    _v.vtx.update(HK_Notify::flags.armed != 0);
}

void TrakonServices::compass_cal_update()
{
    _v.compass.cal_update();
}

void TrakonServices::visual_odom_init()
{
    _v.visual_odom.init();
    // The AHRS is given the address of the vehicle's own member, after that member's init() has
    // run.
    _v.ahrs_sensors.set_visual_odom(&_v.visual_odom);
}

void TrakonServices::airspeed_init()
{
    // The neighbours and the log bit are set before init(), and enabled() is asked only after it.
    // With the sensor disabled the calibration is left out.
    _v.airspeed.set_neighbours(&_v.airspeed_links);
    _v.airspeed.set_log_bit(Trakon::MASK_LOG_ARSP);
    _v.airspeed.init();
    if (_v.airspeed.enabled()) {
        _v.airspeed.calibrate(true);
    }
}

void TrakonServices::airspeed_update()
{
    _v.airspeed.update();
}

void TrakonServices::fence_init()
{
    _v.init_fence();
}

void TrakonServices::fence_update()
{
    // The fence file may be writing the store from its thread: skip this
    // cycle rather than wait for it.
    if (!_v.fence_gcs_store.try_lock()) {
        return;
    }
    // The lock taken above is held across the whole update. An early return added between here and
    // the unlock would leave the store locked and make later cycles skip the fence.
    _v.fence.update();
    _v.fence_gcs_store.unlock();
}
