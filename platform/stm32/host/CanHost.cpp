/*
 * Passes CAN register accesses to the attached CanHardware and keeps the interrupt handlers that
 * it raises in return. With nothing attached, reads give 0 and writes are dropped.
 */
#include "platform/stm32/host/CanHardware.hpp"

namespace stm32 {

namespace {

CanHardware *g_hw = nullptr;
can_irq_handler_t g_handlers[3] = {nullptr, nullptr, nullptr};

} // namespace

void attach_can_hardware(CanHardware *hw)
{
    g_hw = hw;
    // Attaching forgets the handlers, so can_enable_irqs() has to come afterwards.
    for (can_irq_handler_t &h : g_handlers) {
        h = nullptr;
    }
}

uint32_t can_reg_read(uint16_t offset)
{
    return g_hw ? g_hw->reg_read(offset) : 0;
}

void can_reg_write(uint16_t offset, uint32_t value)
{
    if (g_hw) {
        g_hw->reg_write(offset, value);
    }
}

void can_clock_enable() {}

void can_reset_pulse()
{
    if (g_hw) {
        g_hw->reset();
    }
}

void can_enable_irqs(can_irq_handler_t tx, can_irq_handler_t rx0, can_irq_handler_t rx1,
                     uint8_t priority)
{
    (void)priority;
    // The slots follow the order of CanIrq, whose value is the index.
    g_handlers[0] = tx;
    g_handlers[1] = rx0;
    g_handlers[2] = rx1;
}

void can_host_raise_irq(CanIrq irq)
{
    can_irq_handler_t h = g_handlers[uint8_t(irq)];
    if (h) {
        h();
    }
}

} // namespace stm32
