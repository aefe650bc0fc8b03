#pragma once
// RC_Channel: one of the sixteen pilot input channels. It takes its pulse
// width from a ground-station override or from the receiver, scales it
// (angle about the trim, or range above the minimum) with its calibration,
// dead zone and reversal, and reads it as a 3- or 6-position switch with a
// 200 ms debounce. A non-zero RCn_OPTION makes the channel an auxiliary
// switch whose function runs through do_aux_function().
//
// Owned by the vehicle's RC_Channels derivation; every call is made from
// the main thread. Parameters: RCn_MIN, _TRIM, _MAX (µs, defaults
// 1100/1500/1900), _REVERSED (0), _DZ (µs, 0), _OPTION (0).

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

#include <cstdint>

class RC_Channels;

class RC_Channel {
public:
    friend class RC_Channels;

    enum class AuxSwitchPos : uint8_t { LOW = 0, MIDDLE = 1, HIGH = 2 };
    enum class AuxFuncTriggerSource : uint8_t {
        INIT = 0,
        RC = 1,
        BUTTON = 2,
        MAVLINK = 3,
        MISSION = 4
    };
    enum class ControlType : uint8_t { ANGLE = 0, RANGE = 1 };

    // Auxiliary function numbers handled here or by the vehicle.
    enum AUX_FUNC : uint16_t {
        DO_NOTHING = 0,
        CAMERA_TRIGGER = 9,
        FENCE = 11,
        MISSION_RESET = 24,
        RELAY = 28,
        LOST_VEHICLE_SOUND = 30,
        MOTOR_ESTOP = 31,
        RELAY2 = 34,
        RELAY3 = 35,
        RELAY4 = 36,
        AVOID_PROXIMITY = 40,
        RC_OVERRIDE_ENABLE = 46,
        CLEAR_WP = 58,
        COMPASS_LEARN = 62,
        GPS_DISABLE = 65,
        RELAY5 = 66,
        RELAY6 = 67,
        VISODOM_ALIGN = 80,
        DISARM = 81,
        EKF_SOURCE_SET = 90,
        VTX_POWER = 94,
        CAMERA_MODE_TOGGLE = 102,
        EKF_LANE_SWITCH = 103,
        EKF_YAW_RESET = 104,
        GPS_DISABLE_YAW = 105,
        DISABLE_AIRSPEED_USE = 106,
        ARMDISARM = 153,
        OPTFLOW_CAL = 158,
        LOG_PAUSE = 164,
        ARM_EMERGENCY_STOP = 165,
        CAMERA_REC_VIDEO = 166,
        CAMERA_ZOOM = 167,
        CAMERA_MANUAL_FOCUS = 168,
        CAMERA_AUTO_FOCUS = 169,
        MAG_CAL = 171,
        BATTERY_MPPT_ENABLE = 172,
        CAMERA_IMAGE_TRACKING = 174,
    };

    static constexpr uint16_t NO_READING_LOW_US = 800;   // at or below: no switch reading
    static constexpr uint16_t NO_READING_HIGH_US = 2200; // at or above: no switch reading
    static constexpr uint32_t SWITCH_DEBOUNCE_MS = 200;

    RC_Channel();
    RC_Channel(const RC_Channel &) = delete;
    RC_Channel &operator=(const RC_Channel &) = delete;
    virtual ~RC_Channel() = default;

    // Scaled reads (integer arithmetic; the pulse is constrained to
    // [min, max] first).
    int16_t pwm_to_angle() const;
    int16_t pwm_to_angle_dz(uint16_t dead_zone) const;
    int16_t pwm_to_angle_dz_trim(uint16_t dead_zone, uint16_t trim) const;
    int16_t pwm_to_range() const;
    int16_t pwm_to_range_dz(uint16_t dead_zone) const;
    float norm_input() const;
    float norm_input_dz() const;
    float norm_input_ignore_trim() const;
    uint8_t percent_input() const;
    bool in_trim_dz() const;
    float stick_mixing(float value) const;

    // Set-up by the vehicle.
    void set_angle(uint16_t angle);
    void set_range(uint16_t high);
    // |dz| becomes the default of RCn_DZ, so a stored value wins.
    void set_default_dead_zone(int16_t dz);

    int16_t get_radio_in() const { return _radio_in; }
    void set_radio_in(int16_t v) { _radio_in = v; }
    int16_t get_control_in() const { return _control_in; }
    int16_t get_radio_min() const { return _radio_min.get(); }
    int16_t get_radio_trim() const { return _radio_trim.get(); }
    int16_t get_radio_max() const { return _radio_max.get(); }
    bool get_reverse() const { return _reversed.get() != 0; }
    int16_t get_dead_zone() const { return _dead_zone.get(); }
    // Angle about the trim or range above the minimum (set_angle, set_range).
    ControlType get_type() const { return _type_in; }
    uint16_t option_value() const { return uint16_t(_option.get()); }
    uint8_t index() const { return _ch_in; }

    // Overrides (ground station).
    bool has_override() const;
    void set_override(uint16_t pulse_us, uint32_t time_ms);
    void clear_override();

    // 3-position reading of the current pulse; false with no reading.
    bool read_3pos_switch(AuxSwitchPos &pos) const;
    // The current position, LOW when there is no reading.
    AuxSwitchPos get_aux_switch_pos() const;
    // A completed (debounced) 6-position change; false otherwise.
    bool read_6pos_switch(int8_t &position);

    // Runs a function and writes its AUXF record. Returns the function's result.
    bool run_aux_function(uint16_t function, AuxSwitchPos pos, AuxFuncTriggerSource source);

    // Mode switch reading (when this is the mode channel).
    void read_mode_switch();
    void reset_mode_switch();

    static const HK_Param::GroupInfo var_info[];

protected:
    virtual void init_aux_function(uint16_t function, AuxSwitchPos pos);
    virtual bool do_aux_function(uint16_t function, AuxSwitchPos pos);
    virtual void mode_switch_changed(int8_t new_pos) { (void)new_pos; }

    // Reads the receiver or the override; false when neither gives a value.
    bool update();
    void init_aux();
    // Auxiliary switch: returns true when a function fired.
    bool read_aux();

private:
    bool debounce_completed(int8_t position);
    bool do_relay(uint8_t index, AuxSwitchPos pos);
    bool do_arm_emergency_stop(AuxSwitchPos pos);
    bool do_mag_cal(AuxSwitchPos pos);
    bool do_base_function(uint16_t function, AuxSwitchPos pos, bool &handled);
    bool do_camera_function(uint16_t function, AuxSwitchPos pos, bool &handled);

    HK_Int16 _radio_min;
    HK_Int16 _radio_trim;
    HK_Int16 _radio_max;
    HK_Int8 _reversed;
    HK_Int16 _dead_zone;
    HK_Int16 _option;

    int16_t _radio_in = 0;
    int16_t _control_in = 0;
    ControlType _type_in = ControlType::ANGLE;
    int16_t _high_in = 0;
    uint8_t _ch_in = 0;
    uint16_t _override_value = 0;
    uint32_t _last_override_time_ms = 0;
    struct {
        int8_t debounce_position = -1;
        int8_t current_position = -1;
        uint32_t last_edge_time_ms = 0;
    } _switch_state;
};
