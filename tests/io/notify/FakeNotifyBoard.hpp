/*
 * Stands in for the hardware with public fields that a test sets and reads directly. Time exists
 * only as now_us: both clock readings derive from it, delay_us and run_ms advance it, and tones
 * and pin writes are stamped from it. Registered timer callbacks are stored and run by run_ms on
 * the caller's thread, so a test that moves now_us itself runs none of them. Records grow until
 * the test clears them.
 */
#pragma once
// A NotifyBoard for the notify tests: a clock the test sets, USB and
// safety states, and records of every tone, pin write and timer
// callback. I2C and the output driver are absent unless a test installs
// them.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "io/notify/NotifyBoard.hpp"

namespace notify_test {

// Excludes nobody: each take succeeds at once, even if the semaphore is already held, so a
// forgotten give goes unnoticed.
class AlwaysSemaphore : public HK_HAL::Semaphore {
public:
    bool take(uint32_t) override { return true; }
    bool take_nonblocking() override { return true; }
    bool give() override { return true; }
};

class FakeNotifyBoard : public NotifyBoard {
public:
    struct Tone {
        float frequency_hz;
        float volume;
        uint32_t duration_ms;
        uint32_t t_us;
    };
    struct PinWrite {
        uint8_t pin;
        uint8_t level;
        uint32_t t_ms;
    };

    uint32_t now_us = 0;
    bool usb = false;
    bool safe = false;
    bool has_tone = true;
    bool card = true;
    std::vector<Tone> tones;
    std::vector<PinWrite> pin_writes;
    std::vector<uint8_t> output_pins;
    std::vector<Functor<void>> timers;

    // Derived from the 32-bit microsecond count, so it falls back to 0 after about 4,294,967 ms,
    // far sooner than a 32-bit millisecond counter would.
    uint32_t millis() override { return now_us / 1000U; }
    uint32_t micros() override { return now_us; }
    bool usb_connected() override { return usb; }
    bool safety_safe() override { return safe; }
    bool tone_init(uint8_t) override { return has_tone; }
    void set_tone(float f, float v, uint32_t d) override { tones.push_back({f, v, d, now_us}); }
    bool pin_valid(uint8_t pin) override { return pin < 100; }
    void pin_output(uint8_t pin) override { output_pins.push_back(pin); }
    void pin_write(uint8_t pin, uint8_t level) override
    {
        pin_writes.push_back({pin, level, millis()});
    }
    void delay_us(uint16_t us) override { now_us += us; }
    void register_timer(Functor<void> proc) override { timers.push_back(proc); }
    HK_HAL::Semaphore *new_semaphore() override { return new AlwaysSemaphore; }
    bool directory_exists(const char *path) override
    {
        return card && std::strcmp(path, "/HKV") == 0;
    }
    HK_HAL::OwnPtr<HK_HAL::I2CDevice> i2c_device(uint8_t, uint8_t) override { return nullptr; }
    uint32_t i2c_bus_mask_external() override { return 0; }
    uint32_t i2c_bus_mask_internal() override { return 0; }
    // Outputs by function (bit 0 = output 1); strings set up and sent.
    std::map<int16_t, uint32_t> functions;
    struct LedString {
        uint8_t num_leds;
        HK_HAL::RCOutput::output_mode mode;
        uint32_t clock_mask;
        uint8_t r, g, b;
        unsigned sends;
    };
    std::map<uint16_t, LedString> strings;
    bool serial_led_setup(uint16_t chan, uint8_t n, HK_HAL::RCOutput::output_mode mode,
                          uint32_t clock_mask) override
    {
        // A repeated setup replaces the whole record, so the colour and the send count return to
        // 0.
        strings[chan] = {n, mode, clock_mask, 0, 0, 0, 0};
        return true;
    }
    void serial_led_set_all(uint16_t chan, uint8_t r, uint8_t g, uint8_t b) override
    {
        strings[chan].r = r;
        strings[chan].g = g;
        strings[chan].b = b;
    }
    void serial_led_send(uint16_t chan) override { strings[chan].sends++; }
    uint8_t esc_type = 0;
    std::vector<std::pair<uint8_t, uint16_t>> dshot_commands;
    uint8_t dshot_esc_type() override { return esc_type; }
    void dshot_command_all(uint8_t command, uint16_t repeats) override
    {
        dshot_commands.push_back({command, repeats});
    }
    uint32_t outputs_with_function(int16_t f) override
    {
        // Using find keeps a query from adding an entry; a function that is not listed gives an
        // empty mask.
        auto it = functions.find(f);
        return it == functions.end() ? 0 : it->second;
    }

    // Advances the clock by ms, running every timer callback each ms.
    void run_ms(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; i++) {
            // The clock moves first, so callbacks see the new time: from 5,000,000 us the first
            // run is at 5,001,000. A callback must not register a timer, as growing the vector
            // would invalidate the loop over it.
            now_us += 1000;
            for (auto &t : timers) {
                t();
            }
        }
    }
};

} // namespace notify_test
