/*
 * Turns pin levels and PWM widths into debounced button states, and those into auxiliary function
 * calls and reports. timer_update debounces the pins in the timer thread and passes the time of a
 * change to update under _sem. update, in the main thread, debounces the PWM buttons itself, runs
 * functions when the last change time moves, and sends reports. The first successful update
 * creates the lock and reads the starting levels before it registers the timer.
 */
#include "io/button/HK_Button.hpp"

#include <cstdio>

#include "hal/HK_HAL_System.hpp"
#include "hal/WithSemaphore.hpp"

// Null before construction and after destruction, so HK::button() can return null.
HK_Button *HK_Button::_singleton = nullptr;

#define BTN_PARAM(name, member, def, idx, type)                                                    \
    {                                                                                              \
        name, offsetof(Params, member), {def}, 0, idx, type                                        \
    }
// Each row ties a name to a member by its offset in Params, and the HK_PARAM_NONE row ends the
// table. Pins default to -1, which makes the other methods skip that button.
const HK_Param::GroupInfo HK_Button::Params::var_info[HK_Button::Params::NUM_PARAMS + 1] = {
    {"ENABLE", offsetof(Params, enable), {0.0f}, HK_Param::FLAG_ENABLE, 0, HK_PARAM_INT8},
    BTN_PARAM("PIN1", pin[0], -1.0f, 1, HK_PARAM_INT8),
    BTN_PARAM("PIN2", pin[1], -1.0f, 2, HK_PARAM_INT8),
    BTN_PARAM("PIN3", pin[2], -1.0f, 3, HK_PARAM_INT8),
    BTN_PARAM("PIN4", pin[3], -1.0f, 4, HK_PARAM_INT8),
    BTN_PARAM("REPORT_SEND", report_send_s, 10.0f, 5, HK_PARAM_INT16),
    BTN_PARAM("OPTIONS1", options[0], 0.0f, 6, HK_PARAM_INT8),
    BTN_PARAM("OPTIONS2", options[1], 0.0f, 7, HK_PARAM_INT8),
    BTN_PARAM("OPTIONS3", options[2], 0.0f, 8, HK_PARAM_INT8),
    BTN_PARAM("OPTIONS4", options[3], 0.0f, 9, HK_PARAM_INT8),
    BTN_PARAM("FUNC1", function[0], 0.0f, 10, HK_PARAM_INT16),
    BTN_PARAM("FUNC2", function[1], 0.0f, 11, HK_PARAM_INT16),
    BTN_PARAM("FUNC3", function[2], 0.0f, 12, HK_PARAM_INT16),
    BTN_PARAM("FUNC4", function[3], 0.0f, 13, HK_PARAM_INT16),
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef BTN_PARAM

namespace {
constexpr uint64_t REPORT_INTERVAL_MS = 1000;
}

namespace HK {
HK_Button *button()
{
    return HK_Button::get_singleton();
}
} // namespace HK

HK_Button::HK_Button(Board &board) : _board(board)
{
    HK_Param::setup_object_defaults(&_params, Params::var_info);
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_Button must be singleton");
    }
    _singleton = this;
}

HK_Button::~HK_Button()
{
    delete _sem;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// PWM buttons and buttons without a pin leave their bit at 0. With buttons 1 and 3 high, the mask
// is 0b0101.
uint8_t HK_Button::read_pin_mask()
{
    uint8_t mask = 0;
    for (uint8_t i = 0; i < NUM_BUTTONS; i++) {
        const int8_t pin = _params.pin[i].get();
        if (pin < 0 || is_pwm(i)) {
            continue;
        }
        if (_board.read_pin(uint8_t(pin))) {
            mask = uint8_t(mask | (1U << i));
        }
    }
    return mask;
}

void HK_Button::timer_update()
{
    if (!_initialised) {
        return;
    }
    const uint64_t now_ms = _board.millis64();
    const uint8_t mask = read_pin_mask();
    // The mask is timed as a whole, so a change on one pin restarts the wait for all of them.
    if (mask != _raw_mask) {
        _raw_mask = mask;
        _raw_change_ms = now_ms;
    }
    // The comparison is strict: a level first seen at 1000 ms and held is accepted at 1051 ms, not
    // 1050.
    if (_raw_mask != _debounced_mask && now_ms - _raw_change_ms > DEBOUNCE_MS) {
        _debounced_mask = _raw_mask;
        if (_sem->take_nonblocking()) {
            _timer_last_change_ms = now_ms;
            _sem->give();
        }
    }
}

bool HK_Button::button_state(uint8_t i) const
{
    const uint8_t mask = is_pwm(i) ? _pwm_state : _debounced_mask;
    bool on = (mask & (1U << i)) != 0;
    // Inversion happens only here, so it affects the auxiliary functions, while pin_state,
    // pwm_state and the reports carry uninverted bits.
    if (uint8_t(_params.options[i].get()) & OPT_INVERT) {
        on = !on;
    }
    return on;
}

void HK_Button::update_pwm(uint64_t now_ms)
{
    // Starting from the accepted state gives the hysteresis: a width of 1500 leaves the bit as it
    // was, pressed or released.
    uint8_t mask = _pwm_state;
    for (uint8_t i = 0; i < NUM_BUTTONS; i++) {
        if (!is_pwm(i) || _params.pin[i].get() < 0) {
            continue;
        }
        const uint16_t w = _board.pwm_width_us(i);
        if (w == 0) {
            continue; // no new pulse: the button keeps its state
        }
        const uint8_t bit = uint8_t(1U << i);
        if (w < PWM_MIN_US || w > PWM_MAX_US) {
            mask = uint8_t(mask & ~bit);
        } else if (!(mask & bit) && w > PWM_PRESSED_ABOVE_US) {
            mask = uint8_t(mask | bit);
        } else if ((mask & bit) && w < PWM_RELEASED_BELOW_US) {
            mask = uint8_t(mask & ~bit);
        }
    }
    if (mask != _pwm_tentative) {
        _pwm_tentative = mask;
        _pwm_tentative_ms = now_ms;
    }
    // A new state must be found again by a later call more than 50 ms on. At 5 Hz, one seen at
    // 1000 ms is accepted at about 1200 ms.
    if (_pwm_tentative != _pwm_state && now_ms - _pwm_tentative_ms > DEBOUNCE_MS) {
        _pwm_state = _pwm_tentative;
        _last_change_ms = now_ms;
    }
}

void HK_Button::run_functions(bool all)
{
    uint8_t mask = 0;
    for (uint8_t i = 0; i < NUM_BUTTONS; i++) {
        if (button_state(i)) {
            mask = uint8_t(mask | (1U << i));
        }
    }
    for (uint8_t i = 0; i < NUM_BUTTONS; i++) {
        const int16_t f = _params.function[i].get();
        const uint8_t bit = uint8_t(1U << i);
        if (f <= 0 || _params.pin[i].get() < 0) {
            continue;
        }
        // The XOR picks the buttons that changed: from 0b0001 to 0b0011 it gives 0b0010, so only
        // button 2's function runs.
        if (all || ((mask ^ _last_function_mask) & bit)) {
            _board.run_aux_function(f, (mask & bit) != 0);
        }
    }
    _last_function_mask = mask;
}

void HK_Button::send_report(uint64_t now_ms)
{
    // Zero means no change has happened yet. With the default of 10 s, reports stop 10000 ms after
    // the last change.
    if (_last_change_ms == 0 ||
        now_ms - _last_change_ms >= uint64_t(_params.report_send_s.get()) * 1000U) {
        return;
    }
    if (_last_report_ms != 0 && now_ms - _last_report_ms < REPORT_INTERVAL_MS) {
        return;
    }
    _last_report_ms = now_ms;
    // Pins are reported as last read, before debouncing, and PWM buttons after it. The times are
    // cut to 32 bits and wrap after about 49.7 days.
    _board.send_button_change(uint32_t(now_ms), uint32_t(_last_change_ms),
                              uint8_t(_raw_mask | _pwm_state));
}

void HK_Button::update()
{
    if (!_params.enable.get()) {
        return;
    }
    // Repeated on every call, so a changed pin or option takes effect without a restart.
    for (uint8_t i = 0; i < NUM_BUTTONS; i++) {
        const int8_t pin = _params.pin[i].get();
        if (pin < 0) {
            continue;
        }
        if (is_pwm(i)) {
            _board.pwm_set_pin(i, pin);
        } else {
            _board.pin_input_pullup(uint8_t(pin));
        }
    }
    const uint64_t now_ms = _board.millis64();
    bool first = false;
    if (!_initialised) {
        _sem = _board.new_semaphore();
        // _initialised is still false, so the next call tries again.
        if (_sem == nullptr) {
            return;
        }
        // Both masks start from the present levels, so a button already held at start is not taken
        // for a change.
        _raw_mask = read_pin_mask();
        _debounced_mask = _raw_mask;
        _initialised = true;
        first = true;
        _board.register_timer(FUNCTOR_BIND_MEMBER(&HK_Button::timer_update, void));
    }
    {
        WITH_SEMAPHORE(_sem);
        // The time only moves forward, so an older pin change cannot replace a later PWM one.
        if (_timer_last_change_ms > _last_change_ms) {
            _last_change_ms = _timer_last_change_ms;
        }
    }
    update_pwm(now_ms);
    // The first pass runs every configured function once, to bring each into line with its button;
    // later passes act on changes alone.
    if (first) {
        run_functions(true);
        _last_change_handled_ms = _last_change_ms;
    } else if (_last_change_ms != _last_change_handled_ms) {
        _last_change_handled_ms = _last_change_ms;
        run_functions(false);
    }
    send_report(now_ms);
}

// Stops at the first bad pin and writes buffer only when returning false. Pin 51 on button 1,
// belonging to servo_ch 1, gives "BTN_PIN1=51, set SERVO2_FUNCTION=-1", since both numbers are
// shown counting from 1.
bool HK_Button::arming_checks(size_t buflen, char *buffer)
{
    if (!_params.enable.get()) {
        return true;
    }
    for (uint8_t i = 0; i < NUM_BUTTONS; i++) {
        const int8_t pin = _params.pin[i].get();
        if (pin < 0 || _board.valid_pin(uint8_t(pin))) {
            continue;
        }
        uint8_t servo_ch;
        if (_board.pin_to_servo_channel(uint8_t(pin), servo_ch)) {
            snprintf(buffer, buflen, "BTN_PIN%u=%d, set SERVO%u_FUNCTION=-1", unsigned(i + 1),
                     int(pin), unsigned(servo_ch + 1));
        } else {
            snprintf(buffer, buflen, "BTN_PIN%u=%d invalid", unsigned(i + 1), int(pin));
        }
        return false;
    }
    return true;
}
