// The chip's pads: GPIO port registers, EXTI edge lines and the SYSCFG
// routing of each line to its port (reference manual, GPIO, SYSCFG and
// EXTI chapters). The EXTI vector handlers call hk_exti_dispatch() with
// their range of lines.
#include "platform/stm32/Pal.hpp"

#if defined(HK_TARGET_ARM)

namespace stm32 {

namespace {

constexpr uint32_t GPIO_BASE = 0x40020000; // GPIOA; ports 0x400 apart
constexpr uint32_t GPIO_BSRR = 0x18;
constexpr uint32_t SYSCFG_EXTICR = 0x40013808;
constexpr uint32_t EXTI_BASE = 0x40013C00;
// Writing a one to a PR bit clears it and a zero leaves it alone, so the code stores a single bit
// there. Writing back the value read would clear the other pending lines too.
constexpr uint32_t EXTI_IMR = 0x00, EXTI_RTSR = 0x08, EXTI_FTSR = 0x0C, EXTI_PR = 0x14;

struct LineCallback {
    palcallback_t cb;
    void *arg;
};
// Indexed by pad number alone: PA5 and PB5 share slot 5, and the later palSetLineCallback()
// replaces the earlier one.
LineCallback g_callbacks[PADS_PER_PORT];

// The port is not checked here; callers test it first, with valid() or against NUM_PORTS.
volatile uint32_t &port_reg(uint8_t port, uint32_t offset)
{
    return *reinterpret_cast<volatile uint32_t *>(GPIO_BASE + 0x400u * port + offset);
}

volatile uint32_t &exti(uint32_t offset)
{
    return *reinterpret_cast<volatile uint32_t *>(EXTI_BASE + offset);
}

bool valid(ioline_t line)
{
    return line != PAL_NOLINE && PAL_PORT(line) < NUM_PORTS;
}

// Fields of one width are packed from bit 0, so pad 5 with two bits per pad lies at bits 10-11.
// The mask cuts off bits of v beyond the field. Reading and writing back are separate accesses, so
// nothing else may change the register in between.
void set_field(uint8_t port, GpioReg r, uint8_t pos, uint8_t bits, uint32_t v)
{
    volatile uint32_t &reg = port_reg(port, uint32_t(r));
    const uint32_t mask = ((1u << bits) - 1u) << (pos * bits);
    reg = (reg & ~mask) | ((v << (pos * bits)) & mask);
}

uint32_t field(uint8_t port, GpioReg r, uint8_t pos, uint8_t bits)
{
    return (port_reg(port, uint32_t(r)) >> (pos * bits)) & ((1u << bits) - 1u);
}

} // namespace

void palSetLineMode(ioline_t line, iomode_t mode)
{
    if (!valid(line)) {
        return;
    }
    const uint8_t port = PAL_PORT(line), pad = PAL_PAD(line);
    // The alternate function number goes in first and MODER last, so the pad does not switch over
    // while its other settings are still the old ones. PAL_MODE_ALTERNATE(2) is 258: the function
    // field gets 2 and MODER gets 2.
    set_field(port, pad < 8 ? GpioReg::AFRL : GpioReg::AFRH, uint8_t(pad & 7), 4,
              (mode >> 7) & 0xFu);
    set_field(port, GpioReg::OTYPER, pad, 1, (mode >> 2) & 1u);
    set_field(port, GpioReg::OSPEEDR, pad, 2, (mode >> 3) & 3u);
    set_field(port, GpioReg::PUPDR, pad, 2, (mode >> 5) & 3u);
    set_field(port, GpioReg::MODER, pad, 2, mode & 3u);
}

// Packs the fields in the layout palSetLineMode() takes, so the result can be passed back to
// restore the pad. A line outside the ports reads as 0, the same number as a plain input.
iomode_t palReadLineMode(ioline_t line)
{
    if (!valid(line)) {
        return 0;
    }
    const uint8_t port = PAL_PORT(line), pad = PAL_PAD(line);
    return field(port, GpioReg::MODER, pad, 2) | (field(port, GpioReg::OTYPER, pad, 1) << 2) |
           (field(port, GpioReg::OSPEEDR, pad, 2) << 3) |
           (field(port, GpioReg::PUPDR, pad, 2) << 5) |
           (field(port, pad < 8 ? GpioReg::AFRL : GpioReg::AFRH, uint8_t(pad & 7), 4) << 7);
}

uint8_t palReadLine(ioline_t line)
{
    return valid(line) ? uint8_t(field(PAL_PORT(line), GpioReg::IDR, PAL_PAD(line), 1)) : 0;
}

uint8_t palReadLatch(ioline_t line)
{
    return valid(line) ? uint8_t(field(PAL_PORT(line), GpioReg::ODR, PAL_PAD(line), 1)) : 0;
}

// Any non-zero level counts as high. For pad 5, high writes bit 5 and low writes bit 21; the zero
// bits leave the other pads unchanged.
void palWriteLine(ioline_t line, uint8_t level)
{
    if (valid(line)) {
        // BSRR: set in the low half, reset in the high half; one atomic store.
        port_reg(PAL_PORT(line), GPIO_BSRR) = 1u << (PAL_PAD(line) + (level ? 0 : 16));
    }
}

void palSetLine(ioline_t line)
{
    palWriteLine(line, 1);
}
void palClearLine(ioline_t line)
{
    palWriteLine(line, 0);
}
void palToggleLine(ioline_t line)
{
    // Starts from the latch and not the input level, so the result does not depend on what holds
    // the line outside.
    palWriteLine(line, palReadLatch(line) ^ 1u);
}

void palEnableLineEvent(ioline_t line, uint8_t mode)
{
    if (!valid(line)) {
        return;
    }
    const uint8_t pad = PAL_PAD(line);
    // Four lines share a routing register, four bits each: PB5 uses the second register at shift 4
    // and stores port 1 there.
    volatile uint32_t &exticr =
        *reinterpret_cast<volatile uint32_t *>(SYSCFG_EXTICR + 4u * (pad / 4));
    const uint8_t shift = uint8_t(4 * (pad % 4));
    exticr = (exticr & ~(0xFu << shift)) | (uint32_t(PAL_PORT(line)) << shift);
    const uint32_t bit = 1u << pad;
    exti(EXTI_RTSR) =
        (mode & PAL_EVENT_MODE_RISING_EDGE) ? (exti(EXTI_RTSR) | bit) : (exti(EXTI_RTSR) & ~bit);
    exti(EXTI_FTSR) =
        (mode & PAL_EVENT_MODE_FALLING_EDGE) ? (exti(EXTI_FTSR) | bit) : (exti(EXTI_FTSR) & ~bit);
    // Drops an edge latched earlier, so that unmasking the line does not raise an interrupt for
    // it.
    exti(EXTI_PR) = bit;
    exti(EXTI_IMR) = exti(EXTI_IMR) | bit;
}

void palDisableLineEvent(ioline_t line)
{
    if (valid(line)) {
        const uint32_t bit = 1u << PAL_PAD(line);
        // Masked first, so changing the triggers cannot interrupt. The callback slot is kept for a
        // later enable.
        exti(EXTI_IMR) = exti(EXTI_IMR) & ~bit;
        exti(EXTI_RTSR) = exti(EXTI_RTSR) & ~bit;
        exti(EXTI_FTSR) = exti(EXTI_FTSR) & ~bit;
        exti(EXTI_PR) = bit;
    }
}

void palSetLineCallback(ioline_t line, palcallback_t cb, void *arg)
{
    if (valid(line)) {
        g_callbacks[PAL_PAD(line)] = LineCallback{cb, arg};
    }
}

void pal_line_irq_mask(ioline_t line, bool masked)
{
    if (valid(line)) {
        const uint32_t bit = 1u << PAL_PAD(line);
        // PR is not cleared here, unlike in palEnableLineEvent(), so an edge still pending raises
        // its interrupt on unmasking.
        exti(EXTI_IMR) = masked ? (exti(EXTI_IMR) & ~bit) : (exti(EXTI_IMR) | bit);
    }
}

uint32_t gpio_reg_read(uint8_t port, GpioReg reg)
{
    return port < NUM_PORTS ? port_reg(port, uint32_t(reg)) : 0;
}

void gpio_reg_write(uint8_t port, GpioReg reg, uint32_t value)
{
    if (port < NUM_PORTS && reg != GpioReg::IDR) {
        port_reg(port, uint32_t(reg)) = value;
    }
}

} // namespace stm32

// Runs the callbacks of the pending lines first..last; called by the EXTI
// vector handlers (lines 0-4 one each, 5-9 and 10-15 shared).
extern "C" void hk_exti_dispatch(uint8_t first, uint8_t last)
{
    // A masked line may still have its PR bit set; the AND with IMR keeps its callback from
    // running when a neighbour on the same vector fires.
    const uint32_t pending = stm32::exti(stm32::EXTI_PR) & stm32::exti(stm32::EXTI_IMR);
    for (uint8_t line = first; line <= last && line < stm32::PADS_PER_PORT; line++) {
        if (pending & (1u << line)) {
            // Cleared before the callback, so an edge arriving while it runs is latched again and
            // not lost. A line without a callback is cleared too, or its interrupt would repeat
            // endlessly.
            stm32::exti(stm32::EXTI_PR) = 1u << line;
            if (stm32::g_callbacks[line].cb) {
                stm32::g_callbacks[line].cb(stm32::g_callbacks[line].arg);
            }
        }
    }
}

#endif
