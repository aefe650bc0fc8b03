// HK_MotorsUGV: the motor and sail mixer, the last stage of the control
// road.
//
// Modes and controllers set a steering demand (+-4500), a throttle demand
// (percent) and, where the vehicle has them, lateral, mainsail, wingsail
// and mast-rotation demands. Once per loop output() limits and slews the
// throttle, mixes for the frame (steering servo and throttle, skid
// steering with left and right throttles, or an omni frame of up to four
// motors), shapes the thrust, drives brushed motors' direction relays,
// writes the output functions of SRV_Channels and runs their cycle. It
// reports which limits were hit so controllers stop winding up, checks the
// output configuration before arming, and drives the motor test.
//
// One instance (HK::motors_ugv()), parameter group MOT_. Main thread only.
#pragma once

#include <cstdint>

#include "core/param/HK_Param.hpp"
#include "hal/RCOutput.hpp"
#include "io/srv/SRV_Channels.hpp"

// The mixer's neighbours, installed by the vehicle (all optional).
class HK_MotorsUGV_Services {
public:
    virtual ~HK_MotorsUGV_Services() = default;
    // The vehicle is armed (the board's soft-armed flag).
    virtual bool soft_armed() { return false; }
    // Wheel-rate control for a side (0 left, 1 right): whether it is
    // enabled, and its rate-controlled throttle for a demand.
    virtual bool wheel_rate_enabled(uint8_t instance)
    {
        (void)instance;
        return false;
    }
    virtual float wheel_rate_throttle(uint8_t instance, float throttle, float dt_s)
    {
        (void)instance;
        (void)dt_s;
        return throttle;
    }
    // Relays: whether the relay library exists, whether a relay of the
    // given function (5..8: motor direction) is enabled, and switching it.
    virtual bool relays_present() { return false; }
    virtual bool relay_function_enabled(uint8_t function)
    {
        (void)function;
        return false;
    }
    virtual void set_relay_function(uint8_t function, bool on)
    {
        (void)function;
        (void)on;
    }
};

class HK_MotorsUGV {
public:
    // Output types of MOT_PWM_TYPE.
    enum PWM_TYPE : int8_t {
        PWM_TYPE_NORMAL = 0,
        PWM_TYPE_ONESHOT = 1,
        PWM_TYPE_ONESHOT125 = 2,
        PWM_TYPE_BRUSHED_WITH_RELAY = 3,
        PWM_TYPE_BRUSHED_BIPOLAR = 4,
        PWM_TYPE_DSHOT150 = 5,
        PWM_TYPE_DSHOT300 = 6,
        PWM_TYPE_DSHOT600 = 7,
        PWM_TYPE_DSHOT1200 = 8,
    };
    // Motor test orders.
    enum motor_test_order : uint8_t {
        MOTOR_TEST_THROTTLE = 1,
        MOTOR_TEST_STEERING = 2,
        MOTOR_TEST_THROTTLE_LEFT = 3,
        MOTOR_TEST_THROTTLE_RIGHT = 4,
        MOTOR_TEST_MAINSAIL = 5,
        MOTOR_TEST_LAST,
    };
    // Bits of limit flags().
    static constexpr uint8_t LIMIT_STEER_LEFT = 1U << 0;
    static constexpr uint8_t LIMIT_STEER_RIGHT = 1U << 1;
    static constexpr uint8_t LIMIT_THROTTLE_LOWER = 1U << 2;
    static constexpr uint8_t LIMIT_THROTTLE_UPPER = 1U << 3;
    static constexpr uint8_t MAX_OMNI_MOTORS = 4;

    // MOT_ parameters.
    struct Params {
        int8_t pwm_type = 0;                // PWM_TYPE: PWM_TYPE above
        int8_t pwm_freq_khz = 16;           // PWM_FREQ: for the brushed types
        int8_t safe_disarm = 0;             // SAFE_DISARM: 1 = no pulses while disarmed
        int8_t throttle_min = 0;            // THR_MIN: percent, 0..20 used
        int8_t throttle_max = 100;          // THR_MAX: percent, 30..100 used
        int16_t slew_rate = 100;            // SLEWRATE: percent per second; below 1 no limit
        float thrust_curve_expo = 0.0f;     // THST_EXPO: -1..1, 0 linear
        float speed_scale_base = 1.0f;      // SPD_SCA_BASE: m/s above which steering scales down
        float steering_throttle_mix = 0.5f; // STR_THR_MIX: 0 throttle first .. 1 steering first
        float vector_angle_max_deg = 0.0f;  // VEC_ANGLEMAX: 0 no vectored thrust
        float thrust_asymmetry = 1.0f;      // THST_ASYM: forward / reverse thrust, at least 1
    };
    static constexpr uint8_t NUM_PARAMS = 11;
    static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];

    HK_MotorsUGV(SRV_Channels &srv, HK_MotorsUGV_Services &services);
    ~HK_MotorsUGV();
    HK_MotorsUGV(const HK_MotorsUGV &) = delete;
    HK_MotorsUGV &operator=(const HK_MotorsUGV &) = delete;
    static HK_MotorsUGV *get_singleton() { return _singleton; }

    Params &params() { return _params; }

    // Start-up, after the parameters are loaded: output scaling, output
    // types on the board (rcout may be null), the brushed-relay safety,
    // and the omni frame's motors for frame_type (FRAME_TYPE).
    void init(uint8_t frame_type, HK_HAL::RCOutput *rcout);

    // The per-loop mix and output cycle.
    void output(bool armed, float ground_speed_m_s, float dt_s);

    // Demands, each limited to its range.
    void set_steering(float steering, bool apply_scaling = true);
    void set_throttle(float throttle); // kept only while soft-armed
    void set_lateral(float lateral);
    void set_mainsail(float mainsail);
    void set_wingsail(float wingsail);
    void set_mast_rotation(float mast_rotation);
    float get_steering() const { return _steering; }
    float get_throttle() const { return _throttle; }
    // The sail demands as last set (mainsail 0..100, others +-100).
    float get_mainsail() const { return _mainsail; }
    float get_wingsail() const { return _wingsail; }
    float get_mast_rotation() const { return _mast_rotation; }

    // The throttle limited to the last output +- SLEWRATE x dt.
    float get_slew_limited_throttle(float throttle, float dt_s) const;

    bool have_skid_steering();
    bool is_omni() const { return _frame_type != 0 && _motors_num > 0; }
    bool has_sail();
    bool active();
    bool is_digital_pwm_type() const
    {
        return _params.pwm_type >= PWM_TYPE_DSHOT150 && _params.pwm_type <= PWM_TYPE_DSHOT1200;
    }
    uint8_t limit_flags() const { return _limit; }

    // Output configuration check; texts at severity 2 only with report.
    bool pre_arm_check(bool report);
    // Motor test by percent (orders 0..5) and by pulse (orders 1..4).
    bool output_test_pct(motor_test_order order, float percent);
    bool output_test_pwm(motor_test_order order, float pwm);

    // Relay indices the older relay settings used; false unless brushed
    // with relays. Unset indices keep the caller's values.
    bool get_legacy_relay_index(int8_t &relay1, int8_t &relay2, int8_t &relay3, int8_t &relay4);

private:
    void sanitise_parameters();
    void set_limits_from_input(bool armed, float steering, float throttle);
    void output_regular(bool armed, float ground_speed, float steering, float throttle);
    void output_skid_steering(bool armed, float steering, float throttle, float dt_s);
    void output_omni(bool armed, float steering, float throttle, float lateral);
    void output_sail();
    void output_throttle(int16_t function, float throttle, float dt_s);
    float get_scaled_throttle(float throttle) const;
    void setup_omni(uint8_t frame_type);
    void run_output_cycle();
    static int16_t motor_function(uint8_t motor);

    static HK_MotorsUGV *_singleton;

    SRV_Channels &_srv;
    HK_MotorsUGV_Services &_services;
    Params _params;
    uint8_t _frame_type = 0;
    uint8_t _motors_num = 0;
    float _throttle_factor[MAX_OMNI_MOTORS] = {};
    float _steering_factor[MAX_OMNI_MOTORS] = {};
    float _lateral_factor[MAX_OMNI_MOTORS] = {};
    uint8_t _limit = 0;
    float _steering = 0.0f;
    bool _scale_steering = true;
    float _throttle = 0.0f;
    float _throttle_prev = 0.0f;
    float _lateral = 0.0f;
    float _mainsail = 0.0f;
    float _wingsail = 0.0f;
    float _mast_rotation = 0.0f;
};

namespace HK {
HK_MotorsUGV *motors_ugv();
}
