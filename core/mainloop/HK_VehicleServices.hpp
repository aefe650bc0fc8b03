#pragma once
// HK_VehicleServices: what the vehicle base needs of its neighbours that
// are built elsewhere: the parameter store, the ground-station front end,
// notification, the output channels, the board configuration, and the
// front ends the common tasks drive (airspeed, compass calibration, video
// transmitter, ESC telemetry, fence, arming, accelerometer calibration).
//
// Each operation names the neighbour's own call in its comment. Every
// operation is the vehicle's to answer: a neighbour it does not host is an
// explicit "absent" there (nothing done, "no" answered), so no absence is
// hidden in a default here.
// Status texts do not come through here: they go to
// HK_HAL::StatusTextSink, which the ground-station link installs.
//
// Context: main thread.

#include <cstdint>

class HK_NotchTarget;

class HK_VehicleServices {
public:
    // Parameter store.
    virtual void setup_sketch_defaults() = 0;      // HK_Param::setup_sketch_defaults
    virtual bool check_var_info() = 0;             // HK_Param::check_var_info
    virtual void flush_parameters() = 0;           // HK_Param::flush (waits up to 2 s)
    virtual void invalidate_parameter_count() = 0; // HK_Param::invalidate_count

    // Board configuration.
    virtual bool sd_slowdown_set() = 0;      // BRD_SD_SLOWDOWN != 0
    virtual void remount_sdcard() = 0;       // sdcard_stop, then sdcard_retry
    virtual bool in_config_error_loop() = 0; // HK_BoardConfig::_in_error_loop
    virtual void init_safety() = 0;          // HK_BoardConfig::init_safety

    // Ground-station front end.
    virtual void gcs_init() = 0;                   // GCS::init
    virtual void gcs_setup_console() = 0;          // GCS::setup_console
    virtual void gcs_update_receive() = 0;         // GCS::update_receive
    virtual void gcs_update_send() = 0;            // GCS::update_send
    virtual void gcs_send_message(uint8_t id) = 0; // GCS::send_message

    // Notification and outputs.
    virtual void notify_update() = 0;        // HK_Notify::update
    virtual void notify_set_rebooting() = 0; // the reboot-announcing flag
    virtual void srv_init() = 0;             // SRV_Channels::init(0, 0)
    virtual void zero_rc_outputs() = 0;      // SRV_Channels::zero_rc_outputs

    // Start-up of the common front ends, in setup() order.
    virtual void airspeed_init() = 0;    // HK_Airspeed::init (+ start-up calibration)
    virtual void visual_odom_init() = 0; // HK_VisualOdom::init
    virtual void vtx_init() = 0;         // HK_VideoTX::init
    virtual void fence_init() = 0;       // QV_PolyFence_loader::init

    // Bodies of the common tasks.
    virtual void airspeed_update() = 0;    // HK_Airspeed::update
    virtual void compass_cal_update() = 0; // Compass::cal_update
    virtual void vtx_update() = 0;         // HK_VideoTX::update
    virtual void esc_telem_update() = 0;   // HK_ESC_Telem::update
    virtual void fence_update() = 0;       // QV_PolyFence_loader::update
    virtual void arming_update() = 0;      // HK_Arming::update
    virtual void accel_cal_update() = 0;   // acal_update and new trims to the AHRS

    // Harmonic-notch tracking inputs.
    // Notch i (0: INS_HNTCH_, 1: INS_HNTC2_) of the inertial front end, or null.
    virtual HK_NotchTarget *harmonic_notch(uint8_t i) = 0;
    // RPM sensor instance's reading in rpm; false without one.
    virtual bool rpm_reading(uint8_t instance, float &rpm) = 0;
    // HK_ESC_Telem::get_motor_frequencies_hz: up to num_freqs values, their count.
    virtual uint8_t esc_motor_frequencies_hz(uint8_t num_freqs, float *freqs_hz) = 0;
    // HK_ESC_Telem::get_average_motor_rpm of every ESC; 0 when none.
    virtual float esc_average_motor_rpm() = 0;
    // The motors' throttle in percent (-100..100); false without motors.
    virtual bool motors_throttle_pct(float &throttle_pct) = 0;

    // HK_AHRS roll and pitch, rad; 0 and 0 without an AHRS.
    virtual void ahrs_roll_pitch_rad(float &roll_rad, float &pitch_rad) const = 0;

    // Arming state.
    virtual bool is_armed() = 0;              // HK_Arming::is_armed
    virtual bool last_disarm_was_crash() = 0; // last disarm method 12

protected:
    ~HK_VehicleServices() = default;
};
