// Test double for the pads around the board's outputs: the safety button
// (PC14, high while pressed), the safety LED (PC15, lit while driven low)
// and the output pins when the bit-banged serial port turns one into an
// input. It implements the driver's ChibiOS::OutputPads, installed with
// RCOutput::set_pads() in place of the chip's pad driver (halvark-sim
// keeps the pad driver and models the pads at the register level).
//
// Levels driven from outside (the button, an ESC answering on its signal
// wire) are scheduled as kernel events; an edge on a line with an attached
// callback runs it in interrupt context, as the pad interrupt would. An
// undriven input reads its pull (high with a pull-up, else low). Kernel
// context only.
#pragma once

#include "board_port/OutputPads.hpp"

#include <cstdint>
#include <vector>

namespace board_test {

class OutputPadModel final : public ChibiOS::OutputPads {
public:
    static constexpr uint16_t SAFETY_BUTTON = (2 << 4) | 14; // PC14
    static constexpr uint16_t SAFETY_LED = (2 << 4) | 15;    // PC15

    struct LedChange {
        uint64_t at_us;
        bool lit;
    };

    // ChibiOS::OutputPads
    uint8_t read_line(uint16_t line) override;
    void write_line(uint16_t line, uint8_t level) override;
    uint32_t line_mode(uint16_t line) override;
    void set_line_mode(uint16_t line, uint32_t mode) override;
    bool attach_both_edges(uint16_t line, EdgeCallback cb, void *arg) override;
    void detach_edges(uint16_t line) override;

    // Drives line to level now (from the outside world).
    void drive(uint16_t line, uint8_t level);
    // Stops driving line: it reads its pull again.
    void release(uint16_t line);
    // Schedules drive() at virtual time at_us.
    void drive_at(uint64_t at_us, uint16_t line, uint8_t level);

    void press_safety_button(bool pressed) { drive(SAFETY_BUTTON, pressed ? 1 : 0); }
    bool safety_led_lit() const { return _led_lit; }
    // Every change of the safety LED, in order.
    const std::vector<LedChange> &safety_led_changes() const { return _led_changes; }
    bool edges_attached(uint16_t line) const;

private:
    static constexpr uint16_t NUM_LINES = 9 * 16;
    struct Line {
        uint32_t mode = 0;
        uint8_t latch = 0;
        bool driven = false;
        uint8_t driven_level = 0;
        EdgeCallback cb = nullptr;
        void *arg = nullptr;
    };
    uint8_t level(const Line &l) const;

    Line _lines[NUM_LINES];
    bool _led_lit = false;
    std::vector<LedChange> _led_changes;
};

} // namespace board_test
