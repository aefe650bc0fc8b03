#pragma once
// HK_CameraServices: what the camera trigger needs from the vehicle that
// hosts it: the outputs it pulses (a servo function or the camera
// relays), the position and attitude each picture is stamped with, the
// GPS fix and time, the armed state, the log, and the links that carry
// CAMERA_FEEDBACK. The vehicle implements it; tests give a fake. Borrowed
// by HK_Camera, which it must outlive. Main thread, except where a call
// says otherwise.
#include "core/common/Location.hpp"

#include <cstdint>

class HK_CameraServices {
public:
    virtual ~HK_CameraServices() = default;

    // The output carrying function (10 trigger, 90 ISO, 91 aperture, 92
    // shooting mode, 93 shutter) to pulse_us.
    virtual void set_output_pwm(uint16_t function, uint16_t pulse_us) = 0;
    // Every relay of the camera function (4) on or off.
    virtual void set_camera_relays(bool on) = 0;
    // Whether an output carries function (the older settings' conversion
    // asks for the trigger, 10). Start-up only.
    virtual bool output_function_assigned(uint16_t function)
    {
        (void)function;
        return false;
    }

    // The estimate's position; false without one.
    virtual bool location(Location &loc) = 0;
    // Altitude above home, cm; false without home or position.
    virtual bool relative_alt_cm(int32_t &alt_cm) = 0;
    // Roll, pitch and yaw (0..35999), centidegrees.
    virtual void attitude_cd(int16_t &roll_cd, int16_t &pitch_cd, uint16_t &yaw_cd) = 0;
    // The primary GPS: a 3-D fix, its altitude (cm), week time and week.
    virtual bool gps_3d_fix() = 0;
    virtual int32_t gps_alt_cm() = 0;
    virtual void gps_time(uint32_t &week_ms, uint16_t &week) = 0;
    // UTC in µs since 1970 from the GPS; 0 without one.
    virtual uint64_t gps_epoch_us() = 0;

    virtual bool armed() = 0;
    // Whether LOG_BITMASK has mask (the camera's log bit).
    virtual bool should_log(uint32_t mask) = 0;
    // A record as a critical block (never dropped while the log runs).
    virtual void write_critical_block(const void *record, uint16_t size) = 0;
    // A picture's CAMERA_FEEDBACK is ready for the links (send_feedback).
    virtual void feedback_ready() {}
};
