// HK_OtgFsBus: how HK_OtgFsDevice reaches the OTG_FS controller: its
// 32-bit registers and data FIFOs (offsets of HK_OtgFsRegisters.hpp from
// the controller's base), its clock, pins and interrupt line, and a delay.
//
// On the chip (HK_OtgFsArm.cpp) these are volatile accesses at 0x50000000
// and the RCC, GPIO and NVIC registers; a test gives a model of the
// controller instead. Calling context: whatever the device's caller is
// (thread for power and delay, the controller's interrupt for the rest).
#pragma once

#include <cstdint>

class HK_OtgFsBus {
public:
    // A register or FIFO word. Reading offset FIFO(n) pops the receive
    // FIFO; writing FIFO(ep) pushes into IN endpoint ep's transmit FIFO.
    virtual uint32_t read(uint32_t offset) = 0;
    virtual void write(uint32_t offset, uint32_t value) = 0;
    // Clock and pins (PA11, PA12) of the controller on or off.
    virtual void power(bool on) = 0;
    // The controller's interrupt line enabled or disabled.
    virtual void irq_enable(bool on) = 0;
    // Waits at least us microseconds. Thread context.
    virtual void delay_us(uint32_t us) = 0;

protected:
    ~HK_OtgFsBus() = default;
};
