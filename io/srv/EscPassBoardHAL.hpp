// EscPassBoardHAL: the board side of the ESC passthrough: the output
// driver's ESC serial line and pulses, the outputs' disabled-channel mask,
// the served port's write lock, the system clock and waits, and the
// vehicle's armed and moving state through hooks the vehicle installs
// (io/ cannot see the vehicle). Main thread only.
#pragma once

#include "hal/Functor.hpp"
#include "io/srv/HK_EscPassthrough.hpp"

class SRV_Channels;

class EscPassBoardHAL : public HK_EscPassthrough::Board {
public:
    // True when the vehicle is armed / moving. An empty hook answers
    // false: no vehicle yet, or no speed estimate (standing).
    typedef Functor<bool> StateHook;

    // srv: the outputs (borrowed, outlives this).
    explicit EscPassBoardHAL(SRV_Channels &srv) : _srv(srv) {}

    void set_hooks(StateHook armed, StateHook moving)
    {
        _armed = armed;
        _moving = moving;
    }

    bool line_setup(uint8_t chan, uint32_t baud, uint32_t motor_mask) override;
    bool line_write(const uint8_t *bytes, uint16_t len) override;
    uint16_t line_read(uint8_t *buf, uint16_t len) override;
    void line_end() override;
    uint32_t disabled_mask() override;
    void set_disabled_mask(uint32_t mask) override;
    void cork() override;
    void write(uint8_t chan, uint16_t pulse_us) override;
    void push() override;
    uint16_t output_us(uint8_t chan) override;
    void lock_port(void *uart, uint32_t key) override;
    void write_port(void *uart, const uint8_t *bytes, uint16_t len, uint32_t key) override;
    uint32_t millis() override;
    void delay_ms(uint32_t ms) override;
    void delay_us(uint32_t us) override;
    void expect_delay_ms(uint32_t ms) override;
    bool armed() override { return _armed(); }
    bool moving() override { return _moving(); }
    void unique_id(uint8_t id[12]) override;
    void vtext(bool console, const char *fmt, va_list ap) override;

private:
    SRV_Channels &_srv;
    StateHook _armed;
    StateHook _moving;
};
