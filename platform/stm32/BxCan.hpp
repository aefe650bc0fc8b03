// The STM32F405's bxCAN controller CAN1 (receive PB8, transmit PB9) as the
// board's CAN driver drives it: register access by offset, the controller's
// clock and reset, and its three interrupts (transmit, receive FIFO 0,
// receive FIFO 1).
//
// Register offsets and bits follow the reference manual's bxCAN chapter.
// On the host the registers are those of the CanHardware attached with
// attach_can_hardware() (platform/stm32/host/CanHardware.hpp), normally the
// simulator's virtual CAN bus; the handlers installed here run when it
// raises an interrupt. Without hardware registers read 0.
#pragma once

#include <cstdint>

namespace stm32 {

// Control and status.
constexpr uint16_t CAN_MCR = 0x000;
constexpr uint16_t CAN_MSR = 0x004;
constexpr uint16_t CAN_TSR = 0x008;
constexpr uint16_t CAN_RF0R = 0x00C;
constexpr uint16_t CAN_RF1R = 0x010;
constexpr uint16_t CAN_IER = 0x014;
constexpr uint16_t CAN_ESR = 0x018;
constexpr uint16_t CAN_BTR = 0x01C;
// Transmit mailbox n (0-2): TIxR, TDTxR, TDLxR, TDHxR.
constexpr uint16_t CAN_TIR(uint8_t n)
{
    return uint16_t(0x180 + 0x10 * n);
}
constexpr uint16_t CAN_TDTR(uint8_t n)
{
    return uint16_t(0x184 + 0x10 * n);
}
constexpr uint16_t CAN_TDLR(uint8_t n)
{
    return uint16_t(0x188 + 0x10 * n);
}
constexpr uint16_t CAN_TDHR(uint8_t n)
{
    return uint16_t(0x18C + 0x10 * n);
}
// Receive FIFO n (0-1) output mailbox: RIxR, RDTxR, RDLxR, RDHxR.
constexpr uint16_t CAN_RIR(uint8_t n)
{
    return uint16_t(0x1B0 + 0x10 * n);
}
constexpr uint16_t CAN_RDTR(uint8_t n)
{
    return uint16_t(0x1B4 + 0x10 * n);
}
constexpr uint16_t CAN_RDLR(uint8_t n)
{
    return uint16_t(0x1B8 + 0x10 * n);
}
constexpr uint16_t CAN_RDHR(uint8_t n)
{
    return uint16_t(0x1BC + 0x10 * n);
}
// Filters.
constexpr uint16_t CAN_FMR = 0x200;
constexpr uint16_t CAN_FM1R = 0x204;
constexpr uint16_t CAN_FS1R = 0x20C;
constexpr uint16_t CAN_FFA1R = 0x214;
constexpr uint16_t CAN_FA1R = 0x21C;
constexpr uint16_t CAN_FR1(uint8_t bank)
{
    return uint16_t(0x240 + 8 * bank);
}
constexpr uint16_t CAN_FR2(uint8_t bank)
{
    return uint16_t(0x244 + 8 * bank);
}

constexpr uint32_t CAN_MCR_INRQ = 1u << 0;
constexpr uint32_t CAN_MCR_SLEEP = 1u << 1;
constexpr uint32_t CAN_MCR_TXFP = 1u << 2;
constexpr uint32_t CAN_MCR_RFLM = 1u << 3;
constexpr uint32_t CAN_MCR_NART = 1u << 4; // no automatic retransmission
constexpr uint32_t CAN_MCR_AWUM = 1u << 5;
constexpr uint32_t CAN_MCR_ABOM = 1u << 6;
constexpr uint32_t CAN_MCR_RESET = 1u << 15;

constexpr uint32_t CAN_MSR_INAK = 1u << 0;
constexpr uint32_t CAN_MSR_SLAK = 1u << 1;

// TSR, per mailbox n at bit offset 8 n.
constexpr uint32_t CAN_TSR_RQCP(uint8_t n)
{
    return 1u << (8 * n + 0);
}
constexpr uint32_t CAN_TSR_TXOK(uint8_t n)
{
    return 1u << (8 * n + 1);
}
constexpr uint32_t CAN_TSR_ALST(uint8_t n)
{
    return 1u << (8 * n + 2);
}
constexpr uint32_t CAN_TSR_TERR(uint8_t n)
{
    return 1u << (8 * n + 3);
}
constexpr uint32_t CAN_TSR_ABRQ(uint8_t n)
{
    return 1u << (8 * n + 7);
}
constexpr uint32_t CAN_TSR_TME(uint8_t n)
{
    return 1u << (26 + n);
}

constexpr uint32_t CAN_RFR_FMP_MASK = 3u;
constexpr uint32_t CAN_RFR_FULL = 1u << 3;
constexpr uint32_t CAN_RFR_FOVR = 1u << 4;
constexpr uint32_t CAN_RFR_RFOM = 1u << 5;

constexpr uint32_t CAN_IER_TMEIE = 1u << 0;
constexpr uint32_t CAN_IER_FMPIE0 = 1u << 1;
constexpr uint32_t CAN_IER_FMPIE1 = 1u << 4;

constexpr uint32_t CAN_ESR_EWGF = 1u << 0;
constexpr uint32_t CAN_ESR_EPVF = 1u << 1;
constexpr uint32_t CAN_ESR_BOFF = 1u << 2;
constexpr uint8_t CAN_ESR_LEC_SHIFT = 4;
constexpr uint32_t CAN_ESR_LEC_MASK = 7u << CAN_ESR_LEC_SHIFT;
constexpr uint8_t CAN_ESR_TEC_SHIFT = 16;

constexpr uint8_t CAN_BTR_TS1_SHIFT = 16;
constexpr uint8_t CAN_BTR_TS2_SHIFT = 20;
constexpr uint8_t CAN_BTR_SJW_SHIFT = 24;
constexpr uint32_t CAN_BTR_SILM = 1u << 31;
constexpr uint32_t CAN_BTR_LBKM = 1u << 30;

// TIxR / RIxR
constexpr uint32_t CAN_IR_TXRQ = 1u << 0;
constexpr uint32_t CAN_IR_RTR = 1u << 1;
constexpr uint32_t CAN_IR_IDE = 1u << 2;
constexpr uint8_t CAN_IR_EXID_SHIFT = 3;
constexpr uint8_t CAN_IR_STID_SHIFT = 21;

constexpr uint32_t CAN_FMR_FINIT = 1u << 0;

constexpr uint32_t CAN_CLOCK_HZ = 42000000; // APB1

uint32_t can_reg_read(uint16_t offset);
void can_reg_write(uint16_t offset, uint32_t value);
// RCC: enables the controller's clock; pulses its reset (all registers
// back to their reset values).
void can_clock_enable();
void can_reset_pulse();

using can_irq_handler_t = void (*)();
// Installs the three interrupt handlers and enables them at priority.
void can_enable_irqs(can_irq_handler_t tx, can_irq_handler_t rx0, can_irq_handler_t rx1,
                     uint8_t priority);

} // namespace stm32
