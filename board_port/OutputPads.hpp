// ChibiOS::OutputPads: the few pad operations the servo output driver needs
// beyond its timers: the safety button and safety LED levels, and, for the
// bit-banged serial port, turning an output pin into an input with an
// interrupt on both edges.
//
// Lines are numbered as the pad driver numbers them (port << 4 | pad, so
// PC14 is 0x2E). The board installs an implementation over its GPIO driver;
// the simulator installs its pad model. Without one the driver reads the
// button as released, drives no LED and cannot receive on the serial pin.
//
// Calling context: read_line and write_line from any context, interrupts
// included; the others from threads.
#pragma once

#include <cstdint>

namespace ChibiOS {

class OutputPads {
public:
    using EdgeCallback = void (*)(void *arg);

    // Pad modes, packed as the pad driver packs them (MODER in bits 0-1,
    // PUPDR in bits 5-6).
    static constexpr uint32_t MODE_INPUT_PULLUP = 32;

    static constexpr uint16_t line(uint8_t port, uint8_t pad)
    {
        return uint16_t((port << 4) | pad);
    }

    virtual ~OutputPads() = default;

    // Input level of line, 0 or 1.
    virtual uint8_t read_line(uint16_t line) = 0;
    virtual void write_line(uint16_t line, uint8_t level) = 0;
    // The pad's mode, and a new one (restored later with the value read).
    virtual uint32_t line_mode(uint16_t line) = 0;
    virtual void set_line_mode(uint16_t line, uint32_t mode) = 0;
    // Calls cb(arg) in interrupt context on every edge of line; false when
    // the line's interrupt is taken by another user.
    virtual bool attach_both_edges(uint16_t line, EdgeCallback cb, void *arg) = 0;
    virtual void detach_edges(uint16_t line) = 0;
};

} // namespace ChibiOS
