#pragma once
// HK_Button: up to four buttons, each a GPIO pin (with its pull-up) or a
// PWM input read as pressed/released. Their state goes to ground stations
// (BUTTON_CHANGE, once a second for BTN_REPORT_SEND seconds after a
// change) and drives auxiliary functions as if they were RC switches
// (HIGH pressed, LOW released, source "button").
//
// Pins are debounced in the 1 kHz timer thread (50 ms stable); PWM
// buttons have hysteresis (pressed above 1800 µs, released below 1200 or
// outside 800..2200) and must hold a new state 50 ms.
//
// The board, the auxiliary functions and the ground-station report are
// reached through HK_Button::Board (ButtonBoardHAL on the board), since
// io/ never includes gcs/ or vehicle/. One instance (HK::button(); a
// second stops the system with "HK_Button must be singleton").
// Context: update and arming_checks in the main thread, timer_update in
// the timer thread; they share only the last change time, under a lock.
#include <cstddef>
#include <cstdint>

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "hal/Functor.hpp"
#include "hal/Semaphore.hpp"

class HK_Button {
public:
    static constexpr uint8_t NUM_BUTTONS = 4;
    static constexpr uint32_t DEBOUNCE_MS = 50;
    static constexpr uint16_t PWM_PRESSED_ABOVE_US = 1800;
    static constexpr uint16_t PWM_RELEASED_BELOW_US = 1200;
    static constexpr uint16_t PWM_MIN_US = 800;
    static constexpr uint16_t PWM_MAX_US = 2200;
    // BTN_OPTIONS bits.
    static constexpr uint8_t OPT_PWM_INPUT = 1U << 0;
    static constexpr uint8_t OPT_INVERT = 1U << 1;

    // BTN_ parameters; element indices in table order.
    struct Params {
        HK_Int8 enable;                 // ENABLE: 0
        HK_Int8 pin[NUM_BUTTONS];       // PIN1..4: GPIO, -1 none
        HK_Int16 report_send_s;         // REPORT_SEND: s of reports after a change, 10
        HK_Int8 options[NUM_BUTTONS];   // OPTIONS1..4: OPT_ bits, 0
        HK_Int16 function[NUM_BUTTONS]; // FUNC1..4: auxiliary function, 0 none
        static constexpr uint8_t NUM_PARAMS = 14;
        static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];
    };

    class Board {
    public:
        virtual uint64_t millis64() = 0;
        virtual bool valid_pin(uint8_t pin) = 0;
        // Input with the pull-up on.
        virtual void pin_input_pullup(uint8_t pin) = 0;
        virtual uint8_t read_pin(uint8_t pin) = 0;
        // The servo output (from 0) a pin belongs to; false when none.
        virtual bool pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) = 0;
        // Button i's PWM source on pin; then its last width in µs (0 none).
        virtual void pwm_set_pin(uint8_t i, int16_t pin) = 0;
        virtual uint16_t pwm_width_us(uint8_t i) = 0;
        virtual void register_timer(Functor<void> proc) = 0;
        virtual HK_HAL::Semaphore *new_semaphore() = 0;
        // RC_Channel::run_aux_function(function, high ? HIGH : LOW, button).
        virtual void run_aux_function(int16_t function, bool high) = 0;
        // BUTTON_CHANGE to every active link.
        virtual void send_button_change(uint32_t boot_ms, uint32_t last_change_ms,
                                        uint8_t state) = 0;

    protected:
        ~Board() = default;
    };

    explicit HK_Button(Board &board);
    ~HK_Button();
    HK_Button(const HK_Button &) = delete;
    HK_Button &operator=(const HK_Button &) = delete;
    static HK_Button *get_singleton() { return _singleton; }

    Params &params() { return _params; }

    // 5 Hz: pin set-up, PWM buttons, reports and auxiliary functions.
    void update();
    // 1 kHz, timer thread: debounces the pins.
    void timer_update();
    // True when every configured pin is a valid GPIO; else false with
    // "BTN_PIN%u=%d, set SERVO%u_FUNCTION=-1" (the pin is a servo
    // output's) or "BTN_PIN%u=%d invalid" in buffer.
    bool arming_checks(size_t buflen, char *buffer);

    // State bits (bit i = button i): raw and debounced pins, PWM buttons.
    uint8_t pin_state() const { return _debounced_mask; }
    uint8_t pwm_state() const { return _pwm_state; }

private:
    uint8_t read_pin_mask();
    bool is_pwm(uint8_t i) const
    {
        return (uint8_t(_params.options[i].get()) & OPT_PWM_INPUT) != 0;
    }
    bool button_state(uint8_t i) const;
    void update_pwm(uint64_t now_ms);
    void run_functions(bool all);
    void send_report(uint64_t now_ms);

    static HK_Button *_singleton;
    Board &_board;
    Params _params;
    HK_HAL::Semaphore *_sem = nullptr;
    bool _initialised = false;
    volatile uint8_t _raw_mask = 0;
    volatile uint8_t _debounced_mask = 0;
    uint64_t _raw_change_ms = 0;        // timer thread only
    uint64_t _timer_last_change_ms = 0; // under _sem
    uint64_t _last_change_ms = 0;
    uint64_t _last_change_handled_ms = 0;
    uint64_t _last_report_ms = 0;
    uint8_t _pwm_state = 0;
    uint8_t _pwm_tentative = 0;
    uint64_t _pwm_tentative_ms = 0;
    uint8_t _last_function_mask = 0;
};

namespace HK {
HK_Button *button();
}
