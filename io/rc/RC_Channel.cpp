/*
 * Turns one input pulse into scaled numbers and switch actions. update() stores the pulse in
 * _radio_in and derives _control_in from it; the pwm_to and norm reads start from _radio_in at
 * each call, so they follow a changed calibration at once. Switch readings classify the same pulse
 * and pass through one debounce state, shared by the mode switch and the auxiliary switch. A
 * settled position then runs through run_aux_function() and do_aux_function(), which act on
 * RC_AuxTargets. The RC_Channels singleton supplies receiver, options, override permission and
 * targets, so it must exist before a switch function runs.
 */
#include "io/rc/RC_Channel.hpp"

#include "core/logger/HK_Logger.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/RCInput.hpp"
#include "hal/StatusTextSink.hpp"
#include "io/rc/RC_Channels.hpp"

#include <cmath>
#include <cstddef>
#include <cstdlib>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The class has virtual functions, so offsetof on it draws the warning silenced here. The type tag
// of a row has to match its field: _reversed is an HK_Int8, the other five are HK_Int16.
const HK_Param::GroupInfo RC_Channel::var_info[] = {
    {"MIN", offsetof(RC_Channel, _radio_min), {1100.0f}, 0, 1, HK_PARAM_INT16},
    {"TRIM", offsetof(RC_Channel, _radio_trim), {1500.0f}, 0, 2, HK_PARAM_INT16},
    {"MAX", offsetof(RC_Channel, _radio_max), {1900.0f}, 0, 3, HK_PARAM_INT16},
    {"REVERSED", offsetof(RC_Channel, _reversed), {0.0f}, 0, 4, HK_PARAM_INT8},
    {"DZ", offsetof(RC_Channel, _dead_zone), {0.0f}, 0, 5, HK_PARAM_INT16},
    {"OPTION", offsetof(RC_Channel, _option), {0.0f}, 0, 6, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

namespace {

// Both switch limits are exclusive: exactly 1200 and exactly 1800 still read as MIDDLE.
constexpr uint16_t SWITCH_LOW_BELOW_US = 1200;
constexpr uint16_t SWITCH_HIGH_ABOVE_US = 1800;
// 6-position bands: at or below each bound (the last is "below 1750").
const uint16_t SIXPOS_BOUNDS_US[] = {1230, 1360, 1490, 1620, 1750};
// Distance from trim at which stick_mixing() has faded the mixed-in value to nothing.
constexpr float STICK_MIX_RANGE_US = 400.0f;

int32_t constrain_i32(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// A NaN fails both comparisons and comes back unchanged.
float constrain_f(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Functions that need nothing at start-up, and those whose start-up runs
// the function at the switch's present position.
const uint16_t INIT_NOTHING[] = {0,   9,   28,  29,  30,  34,  35,  36,  58,  62,  66,
                                 67,  80,  81,  85,  90,  94,  103, 104, 111, 153, 156,
                                 158, 161, 171, 172, 174, 177, 212, 213, 214, 215, 216,
                                 217, 218, 300, 301, 302, 303, 304, 305, 306, 307};
// 38, 78, 79, 112 and 162 are also in ACCEPTED, so for them the start-up run does nothing here
// beyond returning true and leaving an AUXF record.
const uint16_t INIT_RUN[] = {11,  15,  24,  31,  38,  40,  46,  65,  78,  79, 105,
                             106, 112, 162, 164, 165, 166, 167, 168, 169, 175};
// Accepted without action.
const uint16_t ACCEPTED[] = {38,  78,  79,  111, 112, 162, 212, 213, 214, 215, 216,
                             217, 218, 300, 301, 302, 303, 304, 305, 306, 307};

bool in_list(uint16_t v, const uint16_t *list, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (list[i] == v) {
            return true;
        }
    }
    return false;
}

} // namespace

RC_Channel::RC_Channel()
{
    HK_Param::setup_object_defaults(this, var_info);
}

int16_t RC_Channel::pwm_to_angle() const
{
    return pwm_to_angle_dz_trim(uint16_t(_dead_zone.get()), uint16_t(_radio_trim.get()));
}

int16_t RC_Channel::pwm_to_angle_dz(uint16_t dead_zone) const
{
    return pwm_to_angle_dz_trim(dead_zone, uint16_t(_radio_trim.get()));
}

// Each side of the trim is scaled over its own span, starting at the edge of the dead zone so the
// output does not jump there. With 1100/1500/1900, dead zone 30 and _high_in 4500, a pulse of 1700
// gives 4500 * 170 / 370 = 2067, 1300 gives -2067, and 1470 to 1530 give 0. Division truncates
// toward zero. Until set_angle() or set_range() has run, _high_in is 0 and so is the result.
int16_t RC_Channel::pwm_to_angle_dz_trim(uint16_t dead_zone, uint16_t trim) const
{
    const int32_t min = _radio_min.get();
    const int32_t max = _radio_max.get();
    // Clamping first bounds the result: a pulse at or beyond max gives exactly _high_in, however
    // far out it is.
    const int32_t pulse = constrain_i32(_radio_in, min, max);
    const int32_t high = int32_t(trim) + dead_zone;
    const int32_t low = int32_t(trim) - dead_zone;
    const int32_t sign = get_reverse() ? -1 : 1;
    // The second test keeps the divisor from being zero when trim plus dead zone lands on max; the
    // low side does the same with min.
    if (pulse > high && max != high) {
        return int16_t(sign * _high_in * (pulse - high) / (max - high));
    }
    if (pulse < low && low != min) {
        return int16_t(sign * _high_in * (pulse - low) / (low - min));
    }
    return 0;
}

int16_t RC_Channel::pwm_to_range() const
{
    return pwm_to_range_dz(uint16_t(_dead_zone.get()));
}

// Scales from min plus dead zone up to max. With 1100 to 1900, dead zone 30 and _high_in 1000, a
// pulse of 1500 gives 1000 * 370 / 770 = 480, and 1130 or less gives 0.
int16_t RC_Channel::pwm_to_range_dz(uint16_t dead_zone) const
{
    const int32_t min = _radio_min.get();
    const int32_t max = _radio_max.get();
    int32_t pulse = constrain_i32(_radio_in, min, max);
    if (get_reverse()) {
        // Mirrors the pulse within [min, max], so 1200 becomes 1800 for 1100 to 1900. Doing this
        // before the dead zone is applied puts the dead zone at the end that reads as zero after
        // reversal.
        pulse = max - (pulse - min);
    }
    const int32_t low = min + dead_zone;
    // The pulse is at most max by now, so passing this test also means max > low and the divisor
    // is positive.
    if (pulse > low) {
        return int16_t(_high_in * (pulse - low) / (max - low));
    }
    return 0;
}

// Gives -1 to 1 with a separate span on each side of the trim. For 1100/1400/1900, 1250 gives -150
// / 300 = -0.5 and 1650 gives 250 / 500 = 0.5. A side with no span, where the trim sits on or past
// its end, gives 0 instead of dividing. The pulse is not clamped beforehand, so the final
// constraint does that work.
float RC_Channel::norm_input() const
{
    const float sign = get_reverse() ? -1.0f : 1.0f;
    const int32_t trim = _radio_trim.get();
    const int32_t min = _radio_min.get();
    const int32_t max = _radio_max.get();
    float ret;
    if (_radio_in < trim) {
        ret = min >= trim ? 0.0f : sign * float(_radio_in - trim) / float(trim - min);
    } else {
        ret = max <= trim ? 0.0f : sign * float(_radio_in - trim) / float(max - trim);
    }
    return constrain_f(ret, -1.0f, 1.0f);
}

// As norm_input(), but measured from the dead zone's edges: with 1100/1500/1900 and a dead zone of
// 50, 1550 gives 0 and 1725 gives 175 / 350 = 0.5.
float RC_Channel::norm_input_dz() const
{
    const int32_t dz_min = _radio_trim.get() - _dead_zone.get();
    const int32_t dz_max = _radio_trim.get() + _dead_zone.get();
    const int32_t min = _radio_min.get();
    const int32_t max = _radio_max.get();
    const float sign = get_reverse() ? -1.0f : 1.0f;
    float ret = 0.0f;
    if (_radio_in < dz_min && dz_min > min) {
        ret = sign * float(_radio_in - dz_min) / float(dz_min - min);
    } else if (_radio_in > dz_max && max > dz_max) {
        ret = sign * float(_radio_in - dz_max) / float(max - dz_max);
    }
    return constrain_f(ret, -1.0f, 1.0f);
}

// Zero is the middle of min and max, wherever the trim is: for 1100 to 1900, 1500 gives 0 and 1300
// gives 2 * (0.25 - 0.5) = -0.5.
float RC_Channel::norm_input_ignore_trim() const
{
    const int32_t min = _radio_min.get();
    const int32_t max = _radio_max.get();
    if (max <= min) {
        return 0.0f;
    }
    const float v = 2.0f * (float(_radio_in - min) / float(max - min) - 0.5f);
    return constrain_f(get_reverse() ? -v : v, -1.0f, 1.0f);
}

uint8_t RC_Channel::percent_input() const
{
    const int32_t min = _radio_min.get();
    const int32_t max = _radio_max.get();
    const bool rev = get_reverse();
    // The two end tests come first so that whatever passes them lies strictly between min and max,
    // which makes the divisor below positive. Only a pulse at or beyond max reads 100 unreversed:
    // 1899 of 1100 to 1900 truncates to 99.
    if (_radio_in <= min) {
        return rev ? 100 : 0;
    }
    if (_radio_in >= max) {
        return rev ? 0 : 100;
    }
    uint8_t p = uint8_t(100 * (_radio_in - min) / (max - min));
    if (p > 99) {
        p = 99;
    }
    return rev ? uint8_t(100 - p) : p;
}

bool RC_Channel::in_trim_dz() const
{
    return _radio_in >= _radio_trim.get() - _dead_zone.get() &&
           _radio_in <= _radio_trim.get() + _dead_zone.get();
}

// Fades value out as the stick leaves the trim and adds the pilot's own input. With value 1000 and
// a pulse 200 from the trim the weight is 0.5, giving 500 + _control_in; from 400 on, _control_in
// remains alone. The sum is not limited here.
float RC_Channel::stick_mixing(float value) const
{
    float d = float(std::abs(_radio_in - _radio_trim.get()));
    d = d > STICK_MIX_RANGE_US ? STICK_MIX_RANGE_US : d;
    const float w = (STICK_MIX_RANGE_US - d) / STICK_MIX_RANGE_US;
    return value * w + float(_control_in);
}

// Takes effect on get_control_in() with the next update(), which scales by the type set here. The
// limit is kept as int16_t, so it has to stay at or below 32767; the same goes for set_range().
void RC_Channel::set_angle(uint16_t angle)
{
    _type_in = ControlType::ANGLE;
    _high_in = int16_t(angle);
}

void RC_Channel::set_range(uint16_t high)
{
    _type_in = ControlType::RANGE;
    _high_in = int16_t(high);
}

void RC_Channel::set_default_dead_zone(int16_t dz)
{
    _dead_zone.set_default(int16_t(std::abs(dz)));
}

// An override value of 0 stands for none. The timeout has two special values from
// override_timeout_ms(): UINT32_MAX never expires and 0 never counts as active.
bool RC_Channel::has_override() const
{
    if (_override_value == 0) {
        return false;
    }
    const RC_Channels *c = RC_Channels::get_singleton();
    if (c == nullptr) {
        return false;
    }
    const uint32_t timeout_ms = c->override_timeout_ms();
    if (timeout_ms == UINT32_MAX) {
        return true;
    }
    if (timeout_ms == 0) {
        return false;
    }
    // Unsigned subtraction keeps the age right when the millisecond counter wraps. With a timeout
    // of 3000, an override stamped 10000 is active at 12999 and gone at 13000.
    return HK_HAL::millis() - _last_override_time_ms < timeout_ms;
}

// Dropped while overrides are not allowed. A pulse of 0 releases the channel, because
// has_override() takes 0 as none, and a time of 0 means now.
void RC_Channel::set_override(uint16_t pulse_us, uint32_t time_ms)
{
    RC_Channels *c = RC_Channels::get_singleton();
    if (c == nullptr || !c->_overrides_allowed) {
        return;
    }
    _override_value = pulse_us;
    _last_override_time_ms = time_ms != 0 ? time_ms : HK_HAL::millis();
    // Lets the next read_input() process the channels even when the receiver has no new frame.
    c->_has_new_overrides = true;
    c->_has_had_override = true;
}

// _radio_in keeps the overridden pulse until the next update() replaces it.
void RC_Channel::clear_override()
{
    _override_value = 0;
    _last_override_time_ms = 0;
}

// A live override wins over the receiver, and the receiver counts only once it has delivered a
// first frame. When neither source applies, _radio_in and _control_in keep their previous values.
bool RC_Channel::update()
{
    RC_Channels *c = RC_Channels::get_singleton();
    if (c == nullptr) {
        return false;
    }
    if (has_override() && !c->option_set(RC_Channels::Option::IGNORE_OVERRIDES)) {
        _radio_in = int16_t(_override_value);
    } else if (c->_has_had_rc_receiver && !c->option_set(RC_Channels::Option::IGNORE_RECEIVER) &&
               c->_receiver != nullptr) {
        _radio_in = int16_t(c->_receiver->read(_ch_in));
    } else {
        return false;
    }
    // Both scalers read _radio_in, so this has to follow the assignment above.
    _control_in = _type_in == ControlType::RANGE ? pwm_to_range() : pwm_to_angle();
    return true;
}

// Without a reading pos is left untouched, which get_aux_switch_pos() relies on for its LOW. That
// includes the time before the first update(), when _radio_in is still 0.
bool RC_Channel::read_3pos_switch(AuxSwitchPos &pos) const
{
    if (_radio_in <= int16_t(NO_READING_LOW_US) || _radio_in >= int16_t(NO_READING_HIGH_US)) {
        return false;
    }
    if (_radio_in < int16_t(SWITCH_LOW_BELOW_US)) {
        pos = AuxSwitchPos::LOW;
    } else if (_radio_in > int16_t(SWITCH_HIGH_ABOVE_US)) {
        pos = AuxSwitchPos::HIGH;
    } else {
        pos = AuxSwitchPos::MIDDLE;
    }
    const RC_Channels *c = RC_Channels::get_singleton();
    // Reversal affects switches only when the option allows it, and then swaps the ends; MIDDLE
    // stays.
    if (get_reverse() && c != nullptr && c->option_set(RC_Channels::Option::ALLOW_SWITCH_REV)) {
        if (pos == AuxSwitchPos::LOW) {
            pos = AuxSwitchPos::HIGH;
        } else if (pos == AuxSwitchPos::HIGH) {
            pos = AuxSwitchPos::LOW;
        }
    }
    return true;
}

RC_Channel::AuxSwitchPos RC_Channel::get_aux_switch_pos() const
{
    AuxSwitchPos pos = AuxSwitchPos::LOW;
    (void)read_3pos_switch(pos);
    return pos;
}

// Returns true once per change, after the new position has been read steadily for
// SWITCH_DEBOUNCE_MS. A position first seen at 1000 is refused at 1199 and accepted at 1200. Both
// positions start at -1, which no reading produces, so the first steady position after start-up
// counts as a change too.
bool RC_Channel::debounce_completed(int8_t position)
{
    if (position == _switch_state.current_position) {
        // Back at the accepted position: forgetting the candidate makes a later departure start
        // its wait anew.
        _switch_state.debounce_position = position;
        return false;
    }
    const uint32_t now_ms = HK_HAL::millis();
    if (position != _switch_state.debounce_position) {
        _switch_state.debounce_position = position;
        _switch_state.last_edge_time_ms = now_ms;
        return false;
    }
    if (now_ms - _switch_state.last_edge_time_ms < SWITCH_DEBOUNCE_MS) {
        return false;
    }
    _switch_state.current_position = position;
    return true;
}

bool RC_Channel::read_6pos_switch(int8_t &position)
{
    if (_radio_in <= int16_t(NO_READING_LOW_US) || _radio_in >= int16_t(NO_READING_HIGH_US)) {
        return false;
    }
    // The first matching band wins: 1230 gives 0, 1231 gives 1, 1749 gives 4. A pulse of 1750 or
    // more matches none and keeps 5.
    int8_t pos = 5;
    for (int8_t i = 0; i < 5; i++) {
        const bool in_band = i < 4 ? _radio_in <= int16_t(SIXPOS_BOUNDS_US[i])
                                   : _radio_in < int16_t(SIXPOS_BOUNDS_US[i]);
        if (in_band) {
            pos = i;
            break;
        }
    }
    if (!debounce_completed(pos)) {
        return false;
    }
    position = pos;
    return true;
}

void RC_Channel::read_mode_switch()
{
    int8_t pos;
    if (read_6pos_switch(pos)) {
        mode_switch_changed(pos);
    }
}

// Forgets the accepted position so that the present one is reported again. The read here just
// starts the debounce; mode_switch_changed() follows from a later read_mode_switch().
void RC_Channel::reset_mode_switch()
{
    _switch_state.current_position = -1;
    _switch_state.debounce_position = -1;
    read_mode_switch();
}

// With no reading the function starts as if the switch were LOW. The debounce state is not
// touched, so read_aux() still fires once for the first steady position.
void RC_Channel::init_aux()
{
    const AuxSwitchPos pos = get_aux_switch_pos();
    init_aux_function(option_value(), pos);
}

// True means that a switch change was handled, not that the function succeeded; read_aux_all()
// uses it to decide on an RCIN record.
bool RC_Channel::read_aux()
{
    const uint16_t option = option_value();
    if (option == DO_NOTHING) {
        return false;
    }
    // This function needs six positions, so it goes straight to its target and bypasses
    // run_aux_function() and the AUXF record.
    if (option == VTX_POWER) {
        int8_t position;
        if (read_6pos_switch(position)) {
            RC_Channels *c = RC_Channels::get_singleton();
            (void)c->aux_targets()->vtx_power_level(uint8_t(position));
            return true;
        }
        return false;
    }
    AuxSwitchPos pos;
    // The order matters: without a valid reading the debounce is not fed, since pos would be
    // unset.
    if (!read_3pos_switch(pos) || !debounce_completed(int8_t(pos))) {
        return false;
    }
    (void)run_aux_function(option, pos, AuxFuncTriggerSource::RC);
    return true;
}

void RC_Channel::init_aux_function(uint16_t function, AuxSwitchPos pos)
{
    if (in_list(function, INIT_NOTHING, sizeof(INIT_NOTHING) / sizeof(INIT_NOTHING[0]))) {
        return;
    }
    if (in_list(function, INIT_RUN, sizeof(INIT_RUN) / sizeof(INIT_RUN[0]))) {
        (void)run_aux_function(function, pos, AuxFuncTriggerSource::INIT);
        return;
    }
    // The message counts channels from 1, so _ch_in 0 is reported as RC1.
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_WARNING,
                                 "Failed to init: RC%u_OPTION: %u\n", unsigned(_ch_in + 1),
                                 unsigned(function));
}

// The function runs whether or not there is a logger. The record follows the call because it holds
// the result, so its time is that of completion.
bool RC_Channel::run_aux_function(uint16_t function, AuxSwitchPos pos, AuxFuncTriggerSource source)
{
    const bool ret = do_aux_function(function, pos);
    HK_Logger *logger = HK::logger();
    if (logger != nullptr) {
        logger->Write("AUXF", "TimeUS,function,pos,source,result", "s#---", "F----", "QHBBB",
                      HK_HAL::micros64(), unsigned(function), unsigned(pos), unsigned(source),
                      unsigned(ret));
    }
    return ret;
}

// MIDDLE switches the relay off, just as LOW does.
bool RC_Channel::do_relay(uint8_t index, AuxSwitchPos pos)
{
    return RC_Channels::get_singleton()->aux_targets()->set_relay(index, pos == AuxSwitchPos::HIGH);
}

// HIGH lifts the stop before arming and reports only the arming result. MIDDLE lifts it without
// arming, and LOW sets the stop without a disarm call.
bool RC_Channel::do_arm_emergency_stop(AuxSwitchPos pos)
{
    RC_AuxTargets *t = RC_Channels::get_singleton()->aux_targets();
    switch (pos) {
    case AuxSwitchPos::HIGH:
        (void)t->set_emergency_stop(false);
        return t->arm();
    case AuxSwitchPos::MIDDLE:
        return t->set_emergency_stop(false);
    case AuxSwitchPos::LOW:
    default:
        return t->set_emergency_stop(true);
    }
}

// Only the start is refused while armed; LOW cancels in either state, and MIDDLE changes nothing.
bool RC_Channel::do_mag_cal(AuxSwitchPos pos)
{
    RC_AuxTargets *t = RC_Channels::get_singleton()->aux_targets();
    if (pos == AuxSwitchPos::HIGH) {
        if (t->is_armed()) {
            HK_HAL::StatusTextSink::send(5, "Disarm to allow compass calibration");
            return false;
        }
        return t->compass_calibrate_start();
    }
    if (pos == AuxSwitchPos::LOW) {
        return t->compass_calibrate_cancel();
    }
    return true;
}

// handled separates a function that is not a camera one from a camera call that failed, as both
// return false. Single-shot functions act on HIGH and return true elsewhere, so moving the switch
// back is not logged as a failure.
bool RC_Channel::do_camera_function(uint16_t function, AuxSwitchPos pos, bool &handled)
{
    RC_AuxTargets *t = RC_Channels::get_singleton()->aux_targets();
    const bool high = pos == AuxSwitchPos::HIGH;
    const int8_t rate = high ? 1 : (pos == AuxSwitchPos::LOW ? -1 : 0);
    handled = true;
    switch (function) {
    case CAMERA_TRIGGER:
        return high ? t->camera_take_picture() : true;
    case CAMERA_MODE_TOGGLE:
        return high ? t->camera_toggle_mode() : true;
    case CAMERA_REC_VIDEO:
        return t->camera_record_video(high);
    case CAMERA_ZOOM:
        return t->camera_zoom_rate(rate);
    case CAMERA_MANUAL_FOCUS:
        return t->camera_focus_rate(rate);
    case CAMERA_AUTO_FOCUS:
        return high ? t->camera_auto_focus() : true;
    case CAMERA_IMAGE_TRACKING:
        return t->camera_track_centre(high);
    default:
        handled = false;
        return false;
    }
}

// Three patterns recur. Passing high directly makes MIDDLE act as LOW; the high/low pair leaves
// the state alone in MIDDLE; the HIGH-only cases act once and return true otherwise. Pick the
// pattern by what MIDDLE must do when adding a function.
bool RC_Channel::do_base_function(uint16_t function, AuxSwitchPos pos, bool &handled)
{
    RC_Channels *c = RC_Channels::get_singleton();
    RC_AuxTargets *t = c->aux_targets();
    const bool high = pos == AuxSwitchPos::HIGH;
    const bool low = pos == AuxSwitchPos::LOW;
    handled = true;
    switch (function) {
    case FENCE:
        return t->fence_enable(high);
    case MISSION_RESET:
        return high ? t->mission_restart() : true;
    case RELAY:
        return do_relay(0, pos);
    case RELAY2:
        return do_relay(1, pos);
    case RELAY3:
        return do_relay(2, pos);
    case RELAY4:
        return do_relay(3, pos);
    case RELAY5:
        return do_relay(4, pos);
    case RELAY6:
        return do_relay(5, pos);
    case LOST_VEHICLE_SOUND:
        return high ? t->notify_lost_vehicle(true) : (low ? t->notify_lost_vehicle(false) : true);
    case MOTOR_ESTOP:
        return high ? t->set_emergency_stop(true) : (low ? t->set_emergency_stop(false) : true);
    case AVOID_PROXIMITY:
        return high ? t->avoidance_enable(true) : (low ? t->avoidance_enable(false) : true);
    case RC_OVERRIDE_ENABLE:
        if (high) {
            c->set_overrides_allowed(true);
        } else if (low) {
            c->set_overrides_allowed(false);
        }
        return true;
    case CLEAR_WP:
        return high ? t->mission_clear() : true;
    case COMPASS_LEARN:
        return high ? t->compass_learn_inflight() : true;
    case GPS_DISABLE:
        return t->gps_force_disable(high);
    case VISODOM_ALIGN:
        return high ? t->visual_odometry_align_yaw() : true;
    case DISARM:
        return high ? t->disarm() : true;
    // The position itself is the index: LOW 0, MIDDLE 1, HIGH 2.
    case EKF_SOURCE_SET:
        return t->ekf_source_set(uint8_t(pos));
    case EKF_LANE_SWITCH:
        return t->ekf_check_lane_switch();
    case EKF_YAW_RESET:
        return high ? t->ekf_request_yaw_reset() : true;
    case GPS_DISABLE_YAW:
        return t->gps_yaw_force_disable(high);
    case DISABLE_AIRSPEED_USE:
        return high ? t->airspeed_force_off(true) : (low ? t->airspeed_force_off(false) : true);
    case ARMDISARM:
        return high ? t->arm() : (low ? t->disarm() : true);
    case OPTFLOW_CAL:
        if (!t->optflow_present()) {
            HK_HAL::StatusTextSink::send(2, "OptFlow Cal: failed sensor not enabled");
            return false;
        }
        return t->optflow_calibrate(high);
    case LOG_PAUSE:
        return high ? t->logging_pause(true) : (low ? t->logging_pause(false) : true);
    case ARM_EMERGENCY_STOP:
        return do_arm_emergency_stop(pos);
    case MAG_CAL:
        return do_mag_cal(pos);
    case BATTERY_MPPT_ENABLE:
        return high ? t->mppt_power(true) : (low ? t->mppt_power(false) : true);
    default:
        handled = false;
        return false;
    }
}

// Deciding on handled rather than ret keeps a failed camera call from being tried as a base
// function or reported as an invalid option.
bool RC_Channel::do_aux_function(uint16_t function, AuxSwitchPos pos)
{
    bool handled = false;
    bool ret = do_camera_function(function, pos, handled);
    if (!handled) {
        ret = do_base_function(function, pos, handled);
    }
    if (handled) {
        return ret;
    }
    if (in_list(function, ACCEPTED, sizeof(ACCEPTED) / sizeof(ACCEPTED[0]))) {
        return true;
    }
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                 "Invalid channel option (%u)", unsigned(function));
    return false;
}
