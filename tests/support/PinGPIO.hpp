#pragma once
// A GPIO for the pin-driven sensor tests: keeps one edge handler per pin
// so that a test delivers edges to the pin it chooses, can refuse
// attaches or call pins invalid, and maps pins 50-57 to outputs 1-8.

#include "hal/GPIO.hpp"

#include <map>
#include <set>
#include <vector>

namespace pin_test {

class PinGPIO : public HK_HAL::GPIO {
public:
    std::map<uint8_t, irq_handler_fn_t> handlers;
    std::map<uint8_t, INTERRUPT_TRIGGER_TYPE> modes;
    std::map<uint8_t, uint8_t> levels;
    std::set<uint8_t> invalid;
    bool refuse_attach = false;
    bool refuse_detach = false;
    std::vector<uint8_t> detached;

    // An edge to level on pin at time_us, as the pin's interrupt would.
    void edge(uint8_t pin, bool level, uint32_t time_us)
    {
        levels[pin] = level;
        auto h = handlers.find(pin);
        if (h != handlers.end() && h->second) {
            h->second(pin, level, time_us);
        }
    }

    void init() override {}
    void pinMode(uint8_t, uint8_t) override {}
    uint8_t read(uint8_t pin) override { return levels.count(pin) ? levels[pin] : 0; }
    void write(uint8_t, uint8_t) override {}
    void toggle(uint8_t) override {}
    bool valid_pin(uint8_t pin) const override { return invalid.count(pin) == 0; }
    bool pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const override
    {
        if (pin >= 50 && pin <= 57) {
            servo_ch = uint8_t(pin - 50);
            return true;
        }
        return false;
    }
    bool get_mode(uint8_t, uint32_t &) override { return false; }
    void set_mode(uint8_t, uint32_t) override {}
    HK_HAL::DigitalSource *channel(uint16_t) override { return nullptr; }
    bool attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode) override
    {
        if (mode == INTERRUPT_NONE) {
            if (refuse_detach) {
                return false;
            }
            handlers.erase(pin);
            detached.push_back(pin);
            return true;
        }
        if (refuse_attach) {
            return false;
        }
        handlers[pin] = fn;
        modes[pin] = mode;
        return true;
    }
    bool attach_interrupt(uint8_t, HK_HAL::Proc, INTERRUPT_TRIGGER_TYPE) override
    {
        return !refuse_detach;
    }
    bool wait_pin(uint8_t, INTERRUPT_TRIGGER_TYPE, uint32_t) override { return false; }
    bool usb_connected() override { return false; }
    void timer_tick() override {}
    bool arming_checks(size_t, char *) const override { return true; }
};

} // namespace pin_test
