#pragma once
// RC_Channel_Trakon: one of the vehicle's RC input channels. Beyond the
// generic channel it turns mode-switch positions into mode changes
// (MODE1..MODE6, reason RC) and handles the vehicle's own auxiliary
// functions: the mode functions (4 RTL, 16 Auto, 42 SmartRTL, 51 Manual,
// 52 Acro, 53 Steering, 54 Hold, 55 Guided, 56 Loiter, 57 Follow, 59
// Simple, 72 Circle), 7 save waypoint, 50 cruise learning, 63 sailboat
// tack, 74 sailboat motor, 155 steering trim, and the inputs read
// directly (201, 202, 207, 211). Every other number goes to the generic
// handler.
//
// Main thread only.

#include "io/rc/RC_Channel.hpp"

class Mode;

class RC_Channel_Trakon : public RC_Channel {
public:
    enum : uint16_t {
        RTL = 4,
        SAVE_WP = 7,
        AUTO = 16,
        SMART_RTL = 42,
        LEARN_CRUISE = 50,
        MANUAL = 51,
        ACRO = 52,
        STEERING = 53,
        HOLD = 54,
        GUIDED = 55,
        LOITER = 56,
        FOLLOW = 57,
        SIMPLE = 59,
        SAILBOAT_TACK = 63,
        CIRCLE = 72,
        SAILBOAT_MOTOR_3POS = 74,
        SCRIPTING_DUMMY = 97,
        TRIM_TO_CURRENT_SERVO_RC = 155,
        ROLL = 201,
        PITCH = 202,
        MAINSAIL = 207,
        WALKING_HEIGHT = 211,
    };

protected:
    void init_aux_function(uint16_t function, AuxSwitchPos pos) override;
    bool do_aux_function(uint16_t function, AuxSwitchPos pos) override;
    // Positions 0..5 select MODE1..MODE6; negative ones, or ones at or
    // above the count, do nothing.
    void mode_switch_changed(int8_t new_pos) override;

private:
    void do_aux_function_change_mode(Mode &mode, AuxSwitchPos pos);
    void do_aux_function_save_steering_trim(AuxSwitchPos pos);
    // The sailboat's motor: low never, middle assist, high always.
    void do_aux_function_sailboat_motor_3pos(AuxSwitchPos pos);
    // Save waypoint (high): disarmed, clears the mission and sets home
    // here; armed, appends a waypoint here (twice into an empty mission,
    // the first filling the home slot). Nothing in Auto.
    void do_aux_function_save_waypoint(AuxSwitchPos pos);
};
