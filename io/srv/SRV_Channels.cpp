/*
 * Runs the bank of outputs through a table indexed by function number. Producers store scaled
 * values there, calc_pwm converts them into one pulse per output, output_ch_all puts RC input over
 * the passthrough outputs and writes those not disabled to the board driver, and push sends the
 * cycle out. enable_aux_servos rebuilds the table from the outputs' FUNCTION parameters, and
 * queries build it on first use. A pulse set directly holds until the next scaled write to the
 * same function clears its mark.
 */
#include "io/srv/SRV_Channels.hpp"

#include <cstddef>
#include <cstdio>

#include "core/logger/HK_Logger.hpp"
#include "hal/HK_HAL_System.hpp"

SRV_Channels *SRV_Channels::_singleton = nullptr;
// Static, so that set_output_scaled works without an instance. The index must pass valid_function
// first: -1, the GPIO function, would reach in front of the array.
SRV_Channels::FunctionEntry SRV_Channels::_functions[SRV_Channel::k_nr_aux_servo_functions];

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// n counts from 1, so output 3 lies two whole SRV_Channel objects into the array. The offset ends
// at _params because the nested table's own offsets are relative to Params.
#define SRV_CHANNEL_GROUP(n)                                                                       \
    {                                                                                              \
#n "_",                                                                                    \
            offsetof(SRV_Channels, _channels) + (n - 1) * sizeof(SRV_Channel) +                    \
                offsetof(SRV_Channel, _params),                                                    \
            {SRV_Channel::var_info }, HK_Param::FLAG_NESTED_OFFSET, n, HK_PARAM_GROUP              \
    }
// Element indices are part of each value's stored identity: the outputs
// are 1..16, the module's own settings follow.
const HK_Param::GroupInfo SRV_Channels::var_info[SRV_Channels::NUM_PARAMS + 1] = {
    SRV_CHANNEL_GROUP(1),
    SRV_CHANNEL_GROUP(2),
    SRV_CHANNEL_GROUP(3),
    SRV_CHANNEL_GROUP(4),
    SRV_CHANNEL_GROUP(5),
    SRV_CHANNEL_GROUP(6),
    SRV_CHANNEL_GROUP(7),
    SRV_CHANNEL_GROUP(8),
    SRV_CHANNEL_GROUP(9),
    SRV_CHANNEL_GROUP(10),
    SRV_CHANNEL_GROUP(11),
    SRV_CHANNEL_GROUP(12),
    SRV_CHANNEL_GROUP(13),
    SRV_CHANNEL_GROUP(14),
    SRV_CHANNEL_GROUP(15),
    SRV_CHANNEL_GROUP(16),
    {"_RATE",
     offsetof(SRV_Channels, _params) + offsetof(Params, default_rate_hz),
     {50.0f},
     0,
     17,
     HK_PARAM_INT16},
    {"_DSHOT_RATE",
     offsetof(SRV_Channels, _params) + offsetof(Params, dshot_rate),
     {0.0f},
     0,
     18,
     HK_PARAM_INT8},
    {"_DSHOT_ESC",
     offsetof(SRV_Channels, _params) + offsetof(Params, dshot_esc_type),
     {0.0f},
     0,
     19,
     HK_PARAM_INT8},
    {"_GPIO_MASK",
     offsetof(SRV_Channels, _params) + offsetof(Params, gpio_mask),
     {0.0f},
     0,
     20,
     HK_PARAM_INT32},
    {"_RC_FS_MSK",
     offsetof(SRV_Channels, _params) + offsetof(Params, rc_fs_mask),
     {0.0f},
     0,
     21,
     HK_PARAM_INT32},
    {"_BLH_",
     offsetof(SRV_Channels, _blheli),
     {HK_BLHeli::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     22,
     HK_PARAM_GROUP},
    {"_SBUS_",
     offsetof(SRV_Channels, _sbus_out),
     {HK_SBusOut::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     23,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef SRV_CHANNEL_GROUP
#pragma GCC diagnostic pop

namespace {

// Two separate runs, 120..123 and 129..132. set_digital_outputs adds these outputs to the mask it
// hands the board.
bool is_led(int16_t function)
{
    return (function >= SRV_Channel::k_LED_neopixel1 && function <= SRV_Channel::k_LED_neopixel4) ||
           (function >= SRV_Channel::k_ProfiLED_1 && function <= SRV_Channel::k_ProfiLED_Clock);
}

// Equals the automatic scaling of functions 140..155, so a full input of 1.0 reaches exactly the
// end of the output's travel.
constexpr float PASSTHROUGH_SCALE = 4500.0f;

} // namespace

namespace HK {
SRV_Channels *srv()
{
    return SRV_Channels::get_singleton();
}
} // namespace HK

SRV_Channels::SRV_Channels()
{
    // The channels are built with number 0. Each needs its own index before use, since the bits in
    // all the output masks come from it.
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        _channels[i].set_channel_number(i);
    }
    HK_Param::setup_object_defaults(this, var_info);
    // The table is static and outlives an instance, so values left by an earlier one are dropped
    // here.
    for (FunctionEntry &f : _functions) {
        f = FunctionEntry();
    }
    if (_singleton != nullptr) {
        HK_HAL::panic("SRV_Channels must be singleton");
    }
    _singleton = this;
}

SRV_Channels::~SRV_Channels()
{
    // An instance that isn't the registered one must not clear the pointer.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

HK_HAL::RCOutput *SRV_Channels::out() const
{
    return _rcout;
}

void SRV_Channels::init(uint32_t motor_mask, HK_HAL::RCOutput::output_mode mode,
                        uint16_t loop_rate_hz)
{
    if (out() != nullptr) {
        out()->set_dshot_rate(uint8_t(_params.dshot_rate), loop_rate_hz);
    }
    _blheli.init(motor_mask, mode);
}

// ---------------------------------------------------------------------------
// The function table
// ---------------------------------------------------------------------------

void SRV_Channels::mark_assigned(int16_t function)
{
    // One bit per function, 32 to a word: function 70 is bit 6 of word 2. The check keeps -1 from
    // indexing outside the array.
    if (SRV_Channel::valid_function(function)) {
        _assigned[function / 32] |= 1UL << (function % 32);
    }
}

bool SRV_Channels::function_assigned(int16_t function)
{
    // Lets a query work before enable_aux_servos has run. A FUNCTION parameter changed later shows
    // up here only after the next rebuild.
    refresh_if_needed();
    if (!SRV_Channel::valid_function(function)) {
        return false;
    }
    return (_assigned[function / 32] & (1UL << (function % 32))) != 0;
}

void SRV_Channels::update_aux_servo_function()
{
    for (uint32_t &word : _assigned) {
        word = 0;
    }
    // Only the masks are cleared. output_scaled stays, so a rebuild in the middle of operation
    // doesn't lose what the producers last wrote.
    for (FunctionEntry &f : _functions) {
        f.channel_mask = 0;
    }
    _invalid_mask = 0;
    for (SRV_Channel &c : _channels) {
        const int16_t f = c.get_function();
        if (SRV_Channel::valid_function(f)) {
            c.aux_servo_function_setup();
            mark_assigned(f);
            // Several outputs may carry one function: SERVO1 and SERVO3 on the same one give mask
            // 5.
            _functions[f].channel_mask |= 1UL << c.channel_number();
        } else {
            // Collects every output whose function is outside 0..155, GPIO pins at -1 included.
            _invalid_mask |= 1UL << c.channel_number();
        }
    }
    _table_built = true;
}

void SRV_Channels::refresh_if_needed()
{
    // True after the first build and not reset, so this builds at most once; later rebuilds come
    // from enable_aux_servos.
    if (!_table_built) {
        update_aux_servo_function();
    }
}

void SRV_Channels::enable_aux_servos()
{
    HK_HAL::RCOutput *rcout = out();
    if (rcout != nullptr) {
        rcout->set_default_rate(uint16_t(_params.default_rate_hz));
    }
    // Runs even with no driver, since the table also serves the queries and the scaled writes.
    update_aux_servo_function();
    // A configurator's session holds the motors (MSP_SET_MOTOR drives them
    // directly, disarmed and standing only): their board outputs stay as
    // the session left them until it gives them back.
    const uint32_t held = _blheli.passthrough().motors_held() ? _blheli.motor_mask() : 0;
    for (SRV_Channel &c : _channels) {
        const uint8_t ch = c.channel_number();
        // An output is off either because its function is out of range, as with a GPIO pin, or
        // because the disabled mask names it.
        const bool disabled = !c.valid_function() || (_disabled_mask & (1UL << ch)) != 0;
        if (rcout != nullptr && (held & (1UL << ch)) == 0) {
            if (disabled) {
                rcout->disable_ch(ch);
            } else {
                rcout->enable_ch(ch);
            }
        }
        // The pulse is marked as directly set, so calc_pwm leaves it alone. Reading the parameters
        // on each call lets a changed minimum, trim or maximum take effect at the next one.
        switch (c.get_function()) {
        case SRV_Channel::k_min:
            c.set_output_pwm(c.get_output_min());
            output_ch(c);
            break;
        case SRV_Channel::k_trim:
            c.set_output_pwm(c.get_trim());
            output_ch(c);
            break;
        case SRV_Channel::k_max:
            c.set_output_pwm(c.get_output_max());
            output_ch(c);
            break;
        default:
            break;
        }
    }
    if (rcout != nullptr) {
        // Called once after the loop, when the enabled and disabled outputs of this pass are
        // settled.
        rcout->update_channel_masks();
    }
}

// ---------------------------------------------------------------------------
// Producers
// ---------------------------------------------------------------------------

void SRV_Channels::set_output_scaled(int16_t function, float value)
{
    if (!SRV_Channel::valid_function(function)) {
        return;
    }
    _functions[function].output_scaled = value;
    // Hands the function's outputs back to calc_pwm, so the later of a direct and a scaled write
    // wins. The mask dates from the last table update; an output not yet in it keeps its mark and
    // its pulse.
    SRV_Channel::pulse_set_mask &= ~_functions[function].channel_mask;
}

float SRV_Channels::get_output_scaled(int16_t function)
{
    return SRV_Channel::valid_function(function) ? _functions[function].output_scaled : 0.0f;
}

void SRV_Channels::set_output_pwm(int16_t function, uint16_t pulse)
{
    // Also turns away functions out of range, so -1 can't match the GPIO outputs in the loop
    // below.
    if (!function_assigned(function)) {
        return;
    }
    for (SRV_Channel &c : _channels) {
        if (c.get_function() == function) {
            c.set_output_pwm(pulse);
            // Written to the driver at once, without waiting for output_ch_all. On a passthrough
            // output, output_ch may still replace the pulse with the input's.
            output_ch(c);
        }
    }
}

void SRV_Channels::set_output_limit(int16_t function, SRV_Channel::Limit limit)
{
    if (!SRV_Channel::valid_function(function)) {
        return;
    }
    for (SRV_Channel &c : _channels) {
        if (c.get_function() != function) {
            continue;
        }
        // Worked out per output, as two outputs on one function can differ in range and reversal.
        // Unlike set_output_pwm, this doesn't write to the board; the pulse goes out with the next
        // output_ch_all.
        const uint16_t pwm = c.get_limit_pwm(limit);
        c.set_output_pwm(pwm);
        // output_ch overwrites a manual output with its input's pulse, so the limit is put into
        // the input as well; otherwise it would be lost in the next cycle.
        if (function == SRV_Channel::k_manual && _passthrough != nullptr &&
            _passthrough->channel_exists(c.channel_number())) {
            _passthrough->set_input_pulse(c.channel_number(), pwm);
        }
    }
}

void SRV_Channels::set_failsafe_limit(int16_t function, SRV_Channel::Limit limit)
{
    if (!SRV_Channel::valid_function(function) || out() == nullptr) {
        return;
    }
    for (SRV_Channel &c : _channels) {
        if (c.get_function() == function) {
            // The pulse is worked out now and handed over one output at a time. Later changes to
            // the limits or the reversal reach the board only through another call.
            out()->set_failsafe_pwm(1UL << c.channel_number(), c.get_limit_pwm(limit));
        }
    }
}

void SRV_Channels::set_trim_to_min_for(int16_t function, bool ignore_reversal)
{
    for (SRV_Channel &c : _channels) {
        if (SRV_Channel::valid_function(function) && c.get_function() == function) {
            // With trim at the end that stands for minimum, positive angle values span the whole
            // travel. Reversed with 1100 to 1900, trim becomes 1900 and a rising value runs down
            // to 1100. Only the value in memory changes; nothing is saved.
            c.params().servo_trim = (c.get_reversed() && !ignore_reversal) ? c.params().servo_max
                                                                           : c.params().servo_min;
        }
    }
}

void SRV_Channels::set_trim_to_servo_out_for(int16_t function)
{
    for (SRV_Channel &c : _channels) {
        // Outputs already at their trim are skipped, which spares a needless save.
        if (!SRV_Channel::valid_function(function) || c.get_function() != function ||
            c.get_output_pwm() == c.get_trim()) {
            continue;
        }
        char name[17];
        snprintf(name, sizeof(name), "SERVO%u_TRIM", unsigned(c.channel_number() + 1));
        // Set directly as well as by name, so the new trim applies even if the lookup by name
        // fails.
        c.params().servo_trim = int16_t(c.get_output_pwm());
        (void)HK_Param::set_and_save_by_name(name, float(c.get_output_pwm()));
    }
}

void SRV_Channels::set_angle(int16_t function, uint16_t angle)
{
    // Reaches only the outputs that carry the function now. One given the function later gets the
    // automatic scaling, unless its scaling is already fixed.
    for (SRV_Channel &c : _channels) {
        if (SRV_Channel::valid_function(function) && c.get_function() == function) {
            c.set_angle(int16_t(angle));
        }
    }
}

void SRV_Channels::set_range(int16_t function, uint16_t range)
{
    for (SRV_Channel &c : _channels) {
        if (SRV_Channel::valid_function(function) && c.get_function() == function) {
            c.set_range(range);
        }
    }
}

void SRV_Channels::set_esc_scaling_for(int16_t function)
{
    uint8_t chan;
    // Without an output carrying the function, the board keeps the range it had.
    if (find_channel(function, chan)) {
        HK_HAL::RCOutput::set_esc_scaling(_channels[chan].get_output_min(),
                                          _channels[chan].get_output_max());
    }
}

void SRV_Channels::set_emergency_stop(bool on)
{
    // Logged on a change only, so repeating the same state adds no events.
    if (on != _emergency_stop) {
        HK_Logger *logger = HK::logger();
        if (logger != nullptr && logger->logging_enabled()) {
            logger->Write_Event(on ? LogEvent::MOTORS_EMERGENCY_STOPPED
                                   : LogEvent::MOTORS_EMERGENCY_STOP_CLEARED);
        }
    }
    _emergency_stop = on;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

bool SRV_Channels::find_channel(int16_t function, uint8_t &chan)
{
    if (!function_assigned(function)) {
        return false;
    }
    // The lowest-numbered output wins. The scan reads the parameters themselves, which may have
    // changed since the table was built, so it can still end without a match.
    for (const SRV_Channel &c : _channels) {
        if (c.get_function() == function) {
            chan = c.channel_number();
            return true;
        }
    }
    return false;
}

SRV_Channel *SRV_Channels::get_channel_for(int16_t function)
{
    uint8_t chan;
    return find_channel(function, chan) ? &_channels[chan] : nullptr;
}

uint32_t SRV_Channels::get_output_channel_mask(int16_t function)
{
    refresh_if_needed();
    if (!SRV_Channel::valid_function(function)) {
        // Any function out of range gets the same answer: all outputs with an invalid function,
        // not just those carrying this value.
        return _invalid_mask;
    }
    return _functions[function].channel_mask;
}

int16_t SRV_Channels::channel_function(uint8_t index) const
{
    // An index out of range reads as 0, the same as an output with no function.
    return index < NUM_SERVO_CHANNELS ? _channels[index].get_function() : int16_t(0);
}

bool SRV_Channels::get_output_pwm(int16_t function, uint16_t &pulse)
{
    uint8_t chan;
    if (!find_channel(function, chan)) {
        return false;
    }
    SRV_Channel &c = _channels[chan];
    // Recalculated here so the caller gets the pulse for the latest scaled value without waiting
    // for the cycle. It also updates the output's stored pulse; a directly set one is returned
    // unchanged.
    c.calc_pwm(_functions[function].output_scaled, _emergency_stop);
    pulse = c.get_output_pwm();
    return true;
}

bool SRV_Channels::is_GPIO(uint8_t index) const
{
    if (index >= NUM_SERVO_CHANNELS) {
        return false;
    }
    // Either way is enough: the function set to -1, or the bit in the mask, where 5 means SERVO1
    // and SERVO3.
    return _channels[index].get_function() == SRV_Channel::k_GPIO ||
           (uint32_t(_params.gpio_mask) & (1UL << index)) != 0;
}

// ---------------------------------------------------------------------------
// Defaults and digital outputs
// ---------------------------------------------------------------------------

void SRV_Channels::set_default_function(uint8_t index, int16_t function)
{
    if (index >= NUM_SERVO_CHANNELS) {
        return;
    }
    // The longest name, SERVO16_FUNCTION, takes 16 characters and the terminator, which fills the
    // buffer exactly.
    char name[17];
    snprintf(name, sizeof(name), "SERVO%u_FUNCTION", unsigned(index + 1));
    if (!HK_Param::set_default_by_name(name, float(function))) {
        // Not in the registered parameter tree (a unit under test): the
        // default is the value.
        _channels[index].params().function = function;
    }
    // A default need not become the value in force, so the function is marked only if the output
    // really carries it.
    if (_channels[index].get_function() == function) {
        mark_assigned(function);
    }
}

bool SRV_Channels::set_aux_channel_default(int16_t function, uint8_t index)
{
    if (index >= NUM_SERVO_CHANNELS || !SRV_Channel::valid_function(function)) {
        return false;
    }
    // Being carried by any output counts as success, even if it isn't the one asked for, so an
    // existing assignment isn't doubled.
    if (function_assigned(function) || _channels[index].get_function() == function) {
        return true;
    }
    SRV_Channel &c = _channels[index];
    // Only a free output is taken; one with another function is reported and left as it is.
    if (c.get_function() != SRV_Channel::k_none) {
        if (_console != nullptr) {
            _console->printf("Channel %u already assigned function %u\n", unsigned(index + 1),
                             unsigned(c.get_function()));
        }
        return false;
    }
    c.params().function = function;
    // Does by hand what a rebuild would do for this output, so queries and scaled writes work with
    // the new function at once.
    c.aux_servo_function_setup();
    mark_assigned(function);
    _functions[function].channel_mask |= 1UL << index;
    return true;
}

void SRV_Channels::set_digital_outputs(uint32_t digital_mask, uint32_t reversible_mask)
{
    // Only bits not handed over before: with 3 already digital, a request for 6 leaves 4. The
    // stored masks only grow from call to call.
    const uint32_t new_digital = digital_mask & ~_digital_mask;
    _digital_mask |= digital_mask;
    _reversible_mask |= reversible_mask;
    uint32_t led_mask = 0;
    for (const SRV_Channel &c : _channels) {
        if (is_led(c.get_function())) {
            led_mask |= 1UL << c.channel_number();
        }
    }
    if (out() != nullptr) {
        // Replaces the whole mask with the board's answer; output_ch writes nothing to the outputs
        // named in it.
        _disabled_mask = out()->get_disabled_channels(new_digital | led_mask);
    }
    for (SRV_Channel &c : _channels) {
        if (_digital_mask & (1UL << c.channel_number())) {
            // Digital outputs get a fixed span in place of their configured one. Trim is the stop:
            // 1500 for a reversible output leaves room for both directions, while 1000 makes
            // negative angle values stay at the bottom.
            c.params().servo_min = 1000;
            c.params().servo_max = 2000;
            c.params().servo_trim = (_reversible_mask & (1UL << c.channel_number())) ? 1500 : 1000;
        }
    }
}

// ---------------------------------------------------------------------------
// The output cycle
// ---------------------------------------------------------------------------

void SRV_Channels::calc_pwm()
{
    refresh_if_needed();
    for (SRV_Channel &c : _channels) {
        // Keeps an invalid function from indexing the table; such an output keeps the pulse it
        // has.
        if (c.valid_function()) {
            c.calc_pwm(_functions[c.get_function()].output_scaled, _emergency_stop);
        }
    }
}

void SRV_Channels::cork()
{
    if (out() != nullptr) {
        out()->cork();
    }
}

void SRV_Channels::push()
{
    if (out() != nullptr) {
        out()->push();
    }
    // This and the steps below run even when there is no board driver.
    _blheli.update_telemetry();
    _sbus_out.update(HK_HAL::micros());
    if (_can_push_hook) {
        _can_push_hook();
    }
}

void SRV_Channels::output_ch_all()
{
    for (SRV_Channel &c : _channels) {
        output_ch(c);
    }
}

// The passthrough pulse of input `input` for output c; false when there
// is no such input.
bool SRV_Channels::passthrough_pulse(const SRV_Channel &c, uint8_t input, bool mapped,
                                     uint16_t &pulse) const
{
    if (_passthrough == nullptr || !_passthrough->channel_exists(input)) {
        return false;
    }
    if (!mapped) {
        // The pulse goes through as received, without the output's own limits, trim or reversal.
        pulse = _passthrough->input_pulse(input);
    } else if (_passthrough->has_valid_input()) {
        // An angle input at 0.5 becomes 2250, halfway from trim to the end on an output scaled to
        // 4500. Other inputs are first moved from -1..1 to 0..1, so their middle, 0, also becomes
        // 2250, here the middle of the range.
        pulse = _passthrough->input_is_angle(input)
                    ? c.pwm_from_angle(_passthrough->norm_input_dz(input) * PASSTHROUGH_SCALE)
                    : c.pwm_from_range((_passthrough->norm_input_ignore_trim(input) + 1.0f) * 0.5f *
                                       PASSTHROUGH_SCALE);
    } else if ((uint32_t(_params.rc_fs_mask) & (1UL << input)) && _passthrough->in_rc_failsafe()) {
        // An angle of 0 gives the trim whatever scaling the output has.
        pulse = c.pwm_from_angle(0.0f);
    } else {
        // No valid input and no failsafe action for it: the last pulse passed through is repeated.
        pulse = uint16_t(c.previous_passthrough);
    }
    return true;
}

void SRV_Channels::output_ch(SRV_Channel &c)
{
    const int16_t f = c.get_function();
    // Stays -1 for functions that pass nothing through, and such an output is written with the
    // pulse it already has.
    int input = -1;
    bool mapped = false;
    if (f == SRV_Channel::k_manual) {
        input = c.channel_number();
    } else if (f >= SRV_Channel::k_rcin1 && f <= SRV_Channel::k_rcin16) {
        // Inputs count from 0, so function 53 reads input 2, the third one.
        input = f - SRV_Channel::k_rcin1;
    } else if (f >= SRV_Channel::k_rcin1_mapped && f <= SRV_Channel::k_rcin16_mapped) {
        input = f - SRV_Channel::k_rcin1_mapped;
        mapped = true;
    }
    uint16_t pulse;
    if (input >= 0 && passthrough_pulse(c, uint8_t(input), mapped, pulse)) {
        if (!c.hold_small_changes) {
            // Takes the place of whatever calc_pwm or set_output_pwm left, so neither the
            // emergency stop nor the pulse-set mask has a say on a passthrough output.
            c._output_pwm = pulse;
            c.previous_passthrough = int16_t(pulse);
        } else {
            // While small changes are held, the input has to move by more than its dead zone: from
            // 1500 with a dead zone of 30, 1530 is ignored and 1531 is taken. The difference is
            // signed so that movement in both directions counts.
            const int change = int(pulse) - int(c.previous_passthrough);
            if (change > int(_passthrough->dead_zone(uint8_t(input))) ||
                -change > int(_passthrough->dead_zone(uint8_t(input)))) {
                c._output_pwm = pulse;
                c.previous_passthrough = int16_t(pulse);
                // From here on the output follows every change until the flag is set again.
                c.hold_small_changes = false;
            }
        }
    }
    // Only the write is skipped for a disabled output; its stored pulse stays current for those
    // who read it.
    if (!(_disabled_mask & (1UL << c.channel_number())) && out() != nullptr) {
        out()->write(c.channel_number(), c.get_output_pwm());
    }
}

void SRV_Channels::zero_rc_outputs()
{
    cork();
    if (out() != nullptr) {
        // Goes to all outputs, disabled ones included, and leaves the stored pulses alone, so
        // another output_ch_all would write those over the zeros.
        for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
            out()->write(i, 0);
        }
    }
    push();
}
