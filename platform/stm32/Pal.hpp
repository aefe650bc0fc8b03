// Pads of the STM32F405 as the board port drives them: pad modes, levels,
// and edge events with a callback in interrupt context.
//
// A line is a port and a pad (PAL_LINE(PORT_B, 5) is PB5). A pad mode packs
// the port registers' fields the way the kernel's pad driver does, so the
// board port can store and restore a pad's full mode as one number:
//   bits 0-1  MODER   (0 input, 1 output, 2 alternate function, 3 analog)
//   bit  2    OTYPER  (1 open drain)
//   bits 3-4  OSPEEDR
//   bits 5-6  PUPDR   (1 pull-up, 2 pull-down), so 32 and 64
//   bits 7-10 AFRL/AFRH alternate function number
//
// On the chip these calls are register accesses on the GPIO ports and the
// EXTI controller. In the host build they act on port registers kept in
// memory (platform/stm32/host/PadHardware.hpp): the simulator drives input
// levels from outside and watches output levels, which is how the bus models
// see chip selects and clock pulses.
//
// Calling context: any, interrupts included; every call is short and takes
// no lock of its own (the port registers are updated atomically on the chip
// by the bit-set/reset register, on the host by the single simulated CPU).
#pragma once

#include <cstdint>

namespace stm32 {

using ioline_t = uint16_t;
using iomode_t = uint32_t;

enum : uint8_t { PORT_A = 0, PORT_B, PORT_C, PORT_D, PORT_E, PORT_H = 7, NUM_PORTS = 9 };
constexpr uint8_t PADS_PER_PORT = 16;

constexpr ioline_t PAL_LINE(uint8_t port, uint8_t pad)
{
    return ioline_t((port << 4) | (pad & 0xF));
}
constexpr uint8_t PAL_PORT(ioline_t line)
{
    return uint8_t(line >> 4);
}
constexpr uint8_t PAL_PAD(ioline_t line)
{
    return uint8_t(line & 0xF);
}
// No line (an unconnected peripheral signal).
constexpr ioline_t PAL_NOLINE = 0xFFFF;

constexpr iomode_t PAL_MODE_INPUT = 0;
constexpr iomode_t PAL_MODE_OUTPUT_PUSHPULL = 1;
constexpr iomode_t PAL_MODE_OUTPUT_OPENDRAIN = 5;
constexpr iomode_t PAL_MODE_INPUT_PULLUP = 32;
constexpr iomode_t PAL_MODE_INPUT_PULLDOWN = 64;
constexpr iomode_t PAL_MODE_INPUT_ANALOG = 3;
constexpr iomode_t PAL_MODE_MODER_MASK = 3;
constexpr iomode_t PAL_MODE_OPENDRAIN_BIT = 4;
constexpr iomode_t PAL_MODE_PUPDR_MASK = 96;
constexpr iomode_t PAL_MODE_ALTERNATE(uint8_t af)
{
    return iomode_t(2u | (uint32_t(af & 0xF) << 7));
}
constexpr iomode_t PAL_STM32_OTYPE_OPENDRAIN = 4;
constexpr iomode_t PAL_STM32_PUPDR_PULLUP = 32;

// Edge selection for line events.
enum : uint8_t {
    PAL_EVENT_MODE_DISABLED = 0,
    PAL_EVENT_MODE_RISING_EDGE = 1,
    PAL_EVENT_MODE_FALLING_EDGE = 2,
    PAL_EVENT_MODE_BOTH_EDGES = 3
};

// Port register offsets (reference manual, GPIO registers).
enum class GpioReg : uint8_t {
    MODER = 0x00,
    OTYPER = 0x04,
    OSPEEDR = 0x08,
    PUPDR = 0x0C,
    IDR = 0x10,
    ODR = 0x14,
    AFRL = 0x20,
    AFRH = 0x24
};

using palcallback_t = void (*)(void *arg);

// Programs the pad's registers from mode. A line outside the ports is ignored.
void palSetLineMode(ioline_t line, iomode_t mode);
// The pad's mode as read back from its registers.
iomode_t palReadLineMode(ioline_t line);
// The input level (IDR bit): 0 or 1.
uint8_t palReadLine(ioline_t line);
void palWriteLine(ioline_t line, uint8_t level);
void palSetLine(ioline_t line);
void palClearLine(ioline_t line);
void palToggleLine(ioline_t line);
// The output latch (ODR bit).
uint8_t palReadLatch(ioline_t line);

// Enables edge events on the line (one line per pad number, as EXTI has).
void palEnableLineEvent(ioline_t line, uint8_t mode);
void palDisableLineEvent(ioline_t line);
// Stores the callback run in interrupt context on each enabled edge.
void palSetLineCallback(ioline_t line, palcallback_t cb, void *arg);
// Masks or unmasks the line's interrupt in hardware (the event setting is
// kept), for the interrupt flood guard.
void pal_line_irq_mask(ioline_t line, bool masked);

// Raw port register access, for reports and start-up programming.
uint32_t gpio_reg_read(uint8_t port, GpioReg reg);
void gpio_reg_write(uint8_t port, GpioReg reg, uint32_t value);

} // namespace stm32
