/*
 * Carries out what a switch on an RC channel asks of the vehicle. A mode-switch position picks one
 * of the stored mode numbers, while an auxiliary function goes through do_aux_function(), which
 * tries the driving modes first, then the vehicle's own actions, then the generic channel's. No
 * state is kept here: modes, mission, outputs and arming are reached through the vehicle singleton
 * at each call.
 */
#include "vehicle/RC_Channel_Trakon.hpp"

#include "board_port/console_print.hpp"
#include "hal/StatusTextSink.hpp"
#include "vehicle/Trakon.hpp"

namespace {

constexpr uint8_t NUM_MODE_POSITIONS = 6;

// Null means that the function selects no mode, which tells do_aux_function() to go on to its own
// list.
Mode *mode_for_function(Trakon &v, uint16_t function)
{
    switch (function) {
    case RC_Channel_Trakon::RTL:
        return &v.mode_rtl;
    case RC_Channel_Trakon::AUTO:
        return &v.mode_auto;
    case RC_Channel_Trakon::SMART_RTL:
        return &v.mode_smartrtl;
    case RC_Channel_Trakon::MANUAL:
        return &v.mode_manual;
    case RC_Channel_Trakon::ACRO:
        return &v.mode_acro;
    case RC_Channel_Trakon::STEERING:
        return &v.mode_steering;
    case RC_Channel_Trakon::HOLD:
        return &v.mode_hold;
    case RC_Channel_Trakon::GUIDED:
        return &v.mode_guided;
    case RC_Channel_Trakon::LOITER:
        return &v.mode_loiter;
    case RC_Channel_Trakon::FOLLOW:
        return &v.mode_follow;
    case RC_Channel_Trakon::SIMPLE:
        return &v.mode_simple;
    case RC_Channel_Trakon::CIRCLE:
        return &v.mode_circle;
    default:
        return nullptr;
    }
}

} // namespace

void RC_Channel_Trakon::mode_switch_changed(int8_t new_pos)
{
    Trakon *v = Trakon::get_singleton();
    if (v == nullptr || new_pos < 0 || uint8_t(new_pos) >= NUM_MODE_POSITIONS) {
        return;
    }
    (void)v->set_mode(uint8_t(v->g.mode[new_pos].get()), ModeReason::RC_COMMAND);
}

// At start-up only the sailboat motor takes its state from where the switch stands. The other
// functions listed return at once, so a switch already high does not change mode or save a
// waypoint before anybody moves it.
void RC_Channel_Trakon::init_aux_function(uint16_t function, AuxSwitchPos pos)
{
    switch (function) {
    case SAILBOAT_MOTOR_3POS:
        do_aux_function_sailboat_motor_3pos(pos);
        return;
    case RTL:
    case SAVE_WP:
    case AUTO:
    case SMART_RTL:
    case LEARN_CRUISE:
    case MANUAL:
    case ACRO:
    case STEERING:
    case HOLD:
    case GUIDED:
    case LOITER:
    case FOLLOW:
    case SIMPLE:
    case SAILBOAT_TACK:
    case CIRCLE:
    case SCRIPTING_DUMMY:
    case TRIM_TO_CURRENT_SERVO_RC:
    case ROLL:
    case PITCH:
    case MAINSAIL:
    case WALKING_HEIGHT:
        return;
    default:
        RC_Channel::init_aux_function(function, pos);
        return;
    }
}

void RC_Channel_Trakon::do_aux_function_change_mode(Mode &mode, AuxSwitchPos pos)
{
    // Not tested for null: do_aux_function(), the caller, has already found the vehicle.
    Trakon *v = Trakon::get_singleton();
    switch (pos) {
    case AuxSwitchPos::HIGH:
        (void)v->set_mode(mode, ModeReason::RC_COMMAND);
        break;
    case AuxSwitchPos::LOW:
        // Going low hands control back to the mode switch only while this mode is still the
        // current one, so a mode chosen since then by other means is left alone.
        if (&v->current_mode() == &mode) {
            v->rc_channels.reset_mode_switch();
        }
        break;
    case AuxSwitchPos::MIDDLE:
        break;
    }
}

void RC_Channel_Trakon::do_aux_function_sailboat_motor_3pos(AuxSwitchPos pos)
{
    Trakon *v = Trakon::get_singleton();
    if (v == nullptr) {
        return;
    }
    switch (pos) {
    case AuxSwitchPos::LOW:
        (void)v->sailboat.set_motor_state(Sailboat::UseMotor::NEVER, true);
        break;
    case AuxSwitchPos::MIDDLE:
        (void)v->sailboat.set_motor_state(Sailboat::UseMotor::ASSIST, true);
        break;
    case AuxSwitchPos::HIGH:
        (void)v->sailboat.set_motor_state(Sailboat::UseMotor::ALWAYS, true);
        break;
    }
}

void RC_Channel_Trakon::do_aux_function_save_steering_trim(AuxSwitchPos pos)
{
    Trakon *v = Trakon::get_singleton();
    if (pos != AuxSwitchPos::HIGH || v->motors.have_skid_steering() || !v->arming.is_armed() ||
        &v->current_mode() == &v->mode_loiter || &v->current_mode() == &v->mode_hold) {
        return;
    }
    v->outputs.srv.set_trim_to_servo_out_for(SRV_Channel::k_steering);
    HK_HAL::StatusTextSink::send(2, "Steering trim saved!");
}

void RC_Channel_Trakon::do_aux_function_save_waypoint(AuxSwitchPos pos)
{
    Trakon *v = Trakon::get_singleton();
    if (pos != AuxSwitchPos::HIGH || v->current_mode().mode_number() == Mode::Number::AUTO) {
        return;
    }
    HK_Mission &mission = v->missions.mission;
    // Home is set whether or not the mission could be cleared; only the text depends on the
    // clearing.
    if (!v->arming.is_armed()) {
        if (mission.clear()) {
            HK_HAL::StatusTextSink::send(5, "SaveWP: Mission cleared!");
        }
        (void)v->set_home_to_current_location(false);
        return;
    }
    Location here;
    if (!v->ahrs_get_location(here)) {
        return;
    }
    // The first waypoint of a new mission also fills the home slot.
    const uint8_t additions = mission.num_commands() == 0 ? 2 : 1;
    // The number of additions is settled before the loop, because the first one already makes the
    // mission non-empty.
    for (uint8_t i = 0; i < additions; i++) {
        HK_Mission::Mission_Command cmd;
        cmd.id = HK_Mission::CMD_NAV_WAYPOINT;
        cmd.location = here;
        if (mission.add_cmd(cmd)) {
            hk_console_printf("Added waypoint %u\n", unsigned(mission.num_commands()));
        }
    }
}

bool RC_Channel_Trakon::do_aux_function(uint16_t function, AuxSwitchPos pos)
{
    Trakon *v = Trakon::get_singleton();
    if (v == nullptr) {
        return false;
    }
    // True means that the function was recognised, not that the mode changed: a refused change or
    // a middle position also returns true.
    if (Mode *mode = mode_for_function(*v, function)) {
        do_aux_function_change_mode(*mode, pos);
        return true;
    }
    switch (function) {
    // Claimed here without any action, so that the generic handler does not see them.
    case DO_NOTHING:
    case SCRIPTING_DUMMY:
    case ROLL:
    case PITCH:
    case MAINSAIL:
    case WALKING_HEIGHT:
        return true;
    case SAVE_WP:
        do_aux_function_save_waypoint(pos);
        return true;
    case LEARN_CRUISE:
        if (pos == AuxSwitchPos::HIGH) {
            v->cruise_learn_start();
        }
        return true;
    // The position is not looked at, so moving the switch either way asks for a tack.
    case SAILBOAT_TACK:
        v->current_mode().handle_tack_request();
        return true;
    case SAILBOAT_MOTOR_3POS:
        do_aux_function_sailboat_motor_3pos(pos);
        return true;
    case TRIM_TO_CURRENT_SERVO_RC:
        do_aux_function_save_steering_trim(pos);
        return true;
    default:
        return RC_Channel::do_aux_function(function, pos);
    }
}
