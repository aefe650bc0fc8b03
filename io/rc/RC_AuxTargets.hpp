#pragma once
// RC_AuxTargets: what the auxiliary switch functions act on, behind one
// narrow seam: relays, emergency stop, camera, fence, mission, arming,
// notify, estimation, GPS, compass, proximity, airspeed, optical flow,
// battery MPPT, video transmitter and the logger's pause. The subsystems
// that own each target implement the calls they have; every call of an
// absent target returns false, so the switch reports the function as not
// done. Calls come from the main thread.

#include <cstdint>

class RC_AuxTargets {
public:
    virtual bool camera_take_picture() { return false; }
    virtual bool camera_toggle_mode() { return false; }
    virtual bool camera_record_video(bool on)
    {
        (void)on;
        return false;
    }
    virtual bool camera_zoom_rate(int8_t rate)
    {
        (void)rate;
        return false;
    }
    virtual bool camera_focus_rate(int8_t rate)
    {
        (void)rate;
        return false;
    }
    virtual bool camera_auto_focus() { return false; }
    virtual bool camera_track_centre(bool on)
    {
        (void)on;
        return false;
    }
    virtual bool fence_enable(bool on)
    {
        (void)on;
        return false;
    }
    virtual bool mission_restart() { return false; }
    virtual bool mission_clear() { return false; }
    // Relay index 0..5.
    virtual bool set_relay(uint8_t index, bool on)
    {
        (void)index;
        (void)on;
        return false;
    }
    virtual bool notify_lost_vehicle(bool on)
    {
        (void)on;
        return false;
    }
    virtual bool set_emergency_stop(bool on)
    {
        (void)on;
        return false;
    }
    virtual bool avoidance_enable(bool on)
    {
        (void)on;
        return false;
    }
    virtual bool compass_learn_inflight() { return false; }
    virtual bool gps_force_disable(bool on)
    {
        (void)on;
        return false;
    }
    virtual bool gps_yaw_force_disable(bool on)
    {
        (void)on;
        return false;
    }
    virtual bool visual_odometry_align_yaw() { return false; }
    // Auxiliary-switch arming (method 2, with checks).
    virtual bool arm() { return false; }
    virtual bool disarm() { return false; }
    virtual bool is_armed() { return false; }
    virtual bool ekf_source_set(uint8_t index)
    {
        (void)index;
        return false;
    }
    virtual bool ekf_check_lane_switch() { return false; }
    virtual bool ekf_request_yaw_reset() { return false; }
    virtual bool airspeed_force_off(bool on)
    {
        (void)on;
        return false;
    }
    virtual bool optflow_present() { return false; }
    virtual bool optflow_calibrate(bool start)
    {
        (void)start;
        return false;
    }
    virtual bool logging_pause(bool pause)
    {
        (void)pause;
        return false;
    }
    virtual bool compass_calibrate_start() { return false; }
    virtual bool compass_calibrate_cancel() { return false; }
    virtual bool mppt_power(bool on)
    {
        (void)on;
        return false;
    }
    // Video transmitter power level from a 6-position switch (0..5).
    virtual bool vtx_power_level(uint8_t position)
    {
        (void)position;
        return false;
    }

protected:
    ~RC_AuxTargets() = default;
};
