#pragma once
// TrakonServices: what the vehicle base asks of the vehicle's neighbours
// (HK_VehicleServices), answered from the firmware vehicle's own members:
// the parameter store, the board configuration, the ground-station front
// end, the output channels and mixer, the ESC telemetry, the inertial
// sensors' notches and accelerometer calibration, the RPM sensors and the
// arming state, notification, the video transmitter and visual odometry.
//
// Owned by the vehicle (borrowed reference, the vehicle outlives it).
// Main thread.

#include "core/mainloop/HK_VehicleServices.hpp"

#include <cstdint>

class Trakon;

class TrakonServices : public HK_VehicleServices {
public:
    explicit TrakonServices(Trakon &vehicle) : _v(vehicle) {}

    void setup_sketch_defaults() override;
    bool check_var_info() override;
    void flush_parameters() override;
    void invalidate_parameter_count() override;
    bool sd_slowdown_set() override;
    void remount_sdcard() override;
    bool in_config_error_loop() override { return false; }
    void init_safety() override;
    void gcs_init() override;
    void gcs_setup_console() override;
    void gcs_update_receive() override;
    void gcs_update_send() override;
    void gcs_send_message(uint8_t id) override;
    void notify_update() override;
    void notify_set_rebooting() override;
    void srv_init() override;
    void zero_rc_outputs() override;
    // Air and water speed: the neighbours, the log bit, the drivers and,
    // with the primary sensor enabled, the start-up calibration.
    void airspeed_init() override;
    // Visual odometry: the backend of VISO_TYPE.
    void visual_odom_init() override;
    void vtx_init() override;
    // The fence loader's index and its 10 Hz update.
    void fence_init() override;
    void airspeed_update() override;
    void compass_cal_update() override;
    void vtx_update() override;
    void esc_telem_update() override;
    void fence_update() override;
    void arming_update() override;
    void accel_cal_update() override;
    HK_NotchTarget *harmonic_notch(uint8_t i) override;
    bool rpm_reading(uint8_t instance, float &rpm) override;
    uint8_t esc_motor_frequencies_hz(uint8_t num_freqs, float *freqs_hz) override;
    float esc_average_motor_rpm() override;
    bool motors_throttle_pct(float &throttle_pct) override;
    void ahrs_roll_pitch_rad(float &roll_rad, float &pitch_rad) const override;
    bool is_armed() override;
    bool last_disarm_was_crash() override;

private:
    Trakon &_v;
};
