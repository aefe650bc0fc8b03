// A vehicle's neighbours for tests that need none: every operation of
// HK_VehicleServices does nothing or answers "no". Tests override the
// operations they exercise.
#pragma once

#include "core/mainloop/HK_VehicleServices.hpp"

namespace hk_test {

// Holds no state, so one object can serve a whole test and answers the same whatever the order of
// calls. Commands return at once, and queries give a fixed answer: a null pointer, false or zero.
// A test derives from it and overrides just the operations whose effect it wants to see.
class NoVehicleServices : public HK_VehicleServices {
public:
    void setup_sketch_defaults() override {}
    // Answers true, unlike the other bool queries here, so a caller that checks the result sees
    // success.
    bool check_var_info() override { return true; }
    void flush_parameters() override {}
    void invalidate_parameter_count() override {}
    bool sd_slowdown_set() override { return false; }
    void remount_sdcard() override {}
    bool in_config_error_loop() override { return false; }
    void init_safety() override {}
    void gcs_init() override {}
    void gcs_setup_console() override {}
    void gcs_update_receive() override {}
    void gcs_update_send() override {}
    void gcs_send_message(uint8_t id) override { (void)id; }
    void notify_update() override {}
    void notify_set_rebooting() override {}
    void srv_init() override {}
    void zero_rc_outputs() override {}
    void airspeed_init() override {}
    void visual_odom_init() override {}
    void vtx_init() override {}
    void fence_init() override {}
    void airspeed_update() override {}
    void compass_cal_update() override {}
    void vtx_update() override {}
    void esc_telem_update() override {}
    void fence_update() override {}
    void arming_update() override {}
    void accel_cal_update() override {}
    HK_NotchTarget *harmonic_notch(uint8_t i) override
    {
        (void)i;
        // Callers get no notch target for any index, 0 included.
        return nullptr;
    }
    bool rpm_reading(uint8_t instance, float &rpm) override
    {
        (void)instance;
        (void)rpm;
        // False means no reading; rpm keeps whatever the caller had in it.
        return false;
    }
    uint8_t esc_motor_frequencies_hz(uint8_t num_freqs, float *freqs_hz) override
    {
        (void)num_freqs;
        (void)freqs_hz;
        // A count of zero tells the caller that no element of freqs_hz was written.
        return 0;
    }
    float esc_average_motor_rpm() override { return 0.0f; }
    bool motors_throttle_pct(float &throttle_pct) override
    {
        (void)throttle_pct;
        return false;
    }
    void ahrs_roll_pitch_rad(float &roll_rad, float &pitch_rad) const override
    {
        // There is no return value to signal "no attitude", so both outputs are always set, to
        // level.
        roll_rad = 0.0f;
        pitch_rad = 0.0f;
    }
    bool is_armed() override { return false; }
    bool last_disarm_was_crash() override { return false; }
};

} // namespace hk_test
