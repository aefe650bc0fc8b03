#pragma once
// ButtonBoardHAL: HK_Button's board on the real system: the HAL's GPIO,
// timer thread and locks, a PWM input source per button, the auxiliary
// functions of RC channel 2's object, and BUTTON_CHANGE through a hook the
// ground-station link installs (null: no report is sent).
//
// Context: as HK_Button::Board.
#include "hal/PWMSource.hpp"
#include "io/button/HK_Button.hpp"

class ButtonBoardHAL final : public HK_Button::Board {
public:
    typedef void (*ReportFn)(uint32_t boot_ms, uint32_t last_change_ms, uint8_t state);
    void set_report_hook(ReportFn fn) { _report = fn; }

    uint64_t millis64() override;
    bool valid_pin(uint8_t pin) override;
    void pin_input_pullup(uint8_t pin) override;
    uint8_t read_pin(uint8_t pin) override;
    bool pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) override;
    void pwm_set_pin(uint8_t i, int16_t pin) override;
    uint16_t pwm_width_us(uint8_t i) override;
    void register_timer(Functor<void> proc) override;
    HK_HAL::Semaphore *new_semaphore() override;
    void run_aux_function(int16_t function, bool high) override;
    void send_button_change(uint32_t boot_ms, uint32_t last_change_ms, uint8_t state) override;

private:
    HK_HAL::PWMSource _pwm[HK_Button::NUM_BUTTONS];
    ReportFn _report = nullptr;
};
