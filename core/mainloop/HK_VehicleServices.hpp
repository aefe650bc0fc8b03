#pragma once
// HK_VehicleServices: what the vehicle base needs of its neighbours that
// are built elsewhere: the parameter store, the ground-station front end,
// notification, the output channels, the board configuration, and the
// front ends the common tasks drive (airspeed, compass calibration, video
// transmitter, ESC telemetry, fence, arming, accelerometer calibration).
//
// Each operation names the neighbour's own call in its comment. Every
// default does nothing (or answers "no"), so a vehicle that lacks a
// neighbour still runs; the vehicle object overrides what it has.
// Status texts do not come through here: they go to
// HK_HAL::StatusTextSink, which the ground-station link installs.
//
// Context: main thread.

#include <cstdint>

class HK_NotchTarget;

class HK_VehicleServices {
public:
    // Parameter store.
    virtual void setup_sketch_defaults() {}        // HK_Param::setup_sketch_defaults
    virtual bool check_var_info() { return true; } // HK_Param::check_var_info
    virtual void flush_parameters() {}             // HK_Param::flush (waits up to 2 s)
    virtual void invalidate_parameter_count() {}   // HK_Param::invalidate_count

    // Board configuration.
    virtual bool sd_slowdown_set() { return false; }      // BRD_SD_SLOWDOWN != 0
    virtual void remount_sdcard() {}                      // sdcard_stop, then sdcard_retry
    virtual bool in_config_error_loop() { return false; } // HK_BoardConfig::_in_error_loop
    virtual void init_safety() {}                         // HK_BoardConfig::init_safety

    // Ground-station front end.
    virtual void gcs_init() {}                              // GCS::init
    virtual void gcs_setup_console() {}                     // GCS::setup_console
    virtual void gcs_update_receive() {}                    // GCS::update_receive
    virtual void gcs_update_send() {}                       // GCS::update_send
    virtual void gcs_send_message(uint8_t id) { (void)id; } // GCS::send_message

    // Notification and outputs.
    virtual void notify_update() {}        // HK_Notify::update
    virtual void notify_set_rebooting() {} // the reboot-announcing flag
    virtual void srv_init() {}             // SRV_Channels::init(0, 0)
    virtual void zero_rc_outputs() {}      // SRV_Channels::zero_rc_outputs

    // Start-up of the common front ends, in setup() order.
    virtual void airspeed_init() {}    // HK_Airspeed::init (+ start-up calibration)
    virtual void visual_odom_init() {} // HK_VisualOdom::init
    virtual void vtx_init() {}         // HK_VideoTX::init
    virtual void fence_init() {}       // QV_PolyFence_loader::init

    // Bodies of the common tasks.
    virtual void airspeed_update() {}    // HK_Airspeed::update
    virtual void compass_cal_update() {} // Compass::cal_update
    virtual void vtx_update() {}         // HK_VideoTX::update
    virtual void esc_telem_update() {}   // HK_ESC_Telem::update
    virtual void fence_update() {}       // QV_PolyFence_loader::update
    virtual void arming_update() {}      // HK_Arming::update
    virtual void accel_cal_update() {}   // acal_update and new trims to the AHRS

    // Harmonic-notch tracking inputs.
    // Notch i (0: INS_HNTCH_, 1: INS_HNTC2_) of the inertial front end, or null.
    virtual HK_NotchTarget *harmonic_notch(uint8_t i)
    {
        (void)i;
        return nullptr;
    }
    // RPM sensor instance's reading in rpm; false without one.
    virtual bool rpm_reading(uint8_t instance, float &rpm)
    {
        (void)instance;
        (void)rpm;
        return false;
    }
    // HK_ESC_Telem::get_motor_frequencies_hz: up to num_freqs values, their count.
    virtual uint8_t esc_motor_frequencies_hz(uint8_t num_freqs, float *freqs_hz)
    {
        (void)num_freqs;
        (void)freqs_hz;
        return 0;
    }
    // HK_ESC_Telem::get_average_motor_rpm of every ESC; 0 when none.
    virtual float esc_average_motor_rpm() { return 0.0f; }
    // The motors' throttle in percent (-100..100); false without motors.
    virtual bool motors_throttle_pct(float &throttle_pct)
    {
        (void)throttle_pct;
        return false;
    }

    // HK_AHRS roll and pitch, rad; 0 and 0 without an AHRS.
    virtual void ahrs_roll_pitch_rad(float &roll_rad, float &pitch_rad) const
    {
        roll_rad = 0.0f;
        pitch_rad = 0.0f;
    }

    // Arming state.
    virtual bool is_armed() { return false; }              // HK_Arming::is_armed
    virtual bool last_disarm_was_crash() { return false; } // last disarm method 12

protected:
    ~HK_VehicleServices() = default;
};
