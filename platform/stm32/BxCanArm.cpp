// The chip's CAN1: registers at 0x40006400, its clock and reset in RCC
// (APB1, bit 25) and its three interrupts in the NVIC (19 transmit, 20
// FIFO 0, 21 FIFO 1). The vector table calls hk_can1_*_irq().
#include "platform/stm32/BxCan.hpp"

#if defined(HK_TARGET_ARM)

namespace stm32 {

namespace {

constexpr uint32_t CAN1_BASE = 0x40006400;
constexpr uint32_t RCC_APB1RSTR = 0x40023820;
constexpr uint32_t RCC_APB1ENR = 0x40023840;
constexpr uint32_t RCC_CAN1 = 1u << 25;
constexpr uint32_t NVIC_ISER0 = 0xE000E100;
constexpr uint32_t NVIC_IPR = 0xE000E400;
constexpr uint8_t IRQ_TX = 19, IRQ_RX0 = 20, IRQ_RX1 = 21;
constexpr uint8_t PRIORITY_BITS = 4;

// Null until can_enable_irqs() fills them, since static storage starts zeroed.
can_irq_handler_t g_tx, g_rx0, g_rx1;

volatile uint32_t &reg32(uint32_t addr)
{
    return *reinterpret_cast<volatile uint32_t *>(addr);
}

// The chip keeps a priority in the top four bits of its byte, so 5 is stored as 0x50; values above
// 15 lose their high bits.
void nvic_enable(uint8_t irq, uint8_t priority)
{
    *reinterpret_cast<volatile uint8_t *>(NVIC_IPR + irq) =
        uint8_t(priority << (8 - PRIORITY_BITS));
    // Writing 0 bits here has no effect, so interrupts already enabled stay so without a read
    // first.
    reg32(NVIC_ISER0 + 4u * (irq / 32)) = 1u << (irq % 32);
}

} // namespace

uint32_t can_reg_read(uint16_t offset)
{
    return reg32(CAN1_BASE + offset);
}
void can_reg_write(uint16_t offset, uint32_t value)
{
    reg32(CAN1_BASE + offset) = value;
}

void can_clock_enable()
{
    // Read back first so the other APB1 peripherals keep their clocks.
    reg32(RCC_APB1ENR) = reg32(RCC_APB1ENR) | RCC_CAN1;
}

void can_reset_pulse()
{
    reg32(RCC_APB1RSTR) = reg32(RCC_APB1RSTR) | RCC_CAN1;
    // The controller is held in reset until this second write clears the bit.
    reg32(RCC_APB1RSTR) = reg32(RCC_APB1RSTR) & ~RCC_CAN1;
}

void can_enable_irqs(can_irq_handler_t tx, can_irq_handler_t rx0, can_irq_handler_t rx1,
                     uint8_t priority)
{
    // Stored before the enables below, because an interrupt already pending can fire at once.
    g_tx = tx;
    g_rx0 = rx0;
    g_rx1 = rx1;
    nvic_enable(IRQ_TX, priority);
    nvic_enable(IRQ_RX0, priority);
    nvic_enable(IRQ_RX1, priority);
}

} // namespace stm32

extern "C" void hk_can1_tx_irq()
{
    if (stm32::g_tx)
        stm32::g_tx();
}
extern "C" void hk_can1_rx0_irq()
{
    if (stm32::g_rx0)
        stm32::g_rx0();
}
extern "C" void hk_can1_rx1_irq()
{
    // A null handler makes the interrupt return without touching the FIFO.
    if (stm32::g_rx1)
        stm32::g_rx1();
}

#endif
