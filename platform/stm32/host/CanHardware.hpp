// Host stand-in for CAN1: the register accesses of platform/stm32/BxCan.hpp
// land on the CanHardware attached here, normally the simulator's virtual
// CAN bus (sim/board/VirtualCanBus.hpp), which raises the controller's interrupts
// through can_host_raise_irq().
#pragma once

#include "platform/stm32/BxCan.hpp"

namespace stm32 {

class CanHardware {
public:
    virtual uint32_t reg_read(uint16_t offset) = 0;
    virtual void reg_write(uint16_t offset, uint32_t value) = 0;
    // The RCC reset pulse.
    virtual void reset() = 0;

protected:
    ~CanHardware() = default;
};

enum class CanIrq : uint8_t { TX, RX0, RX1 };

void attach_can_hardware(CanHardware *hw);
// Runs the handler of irq if installed; interrupt context.
void can_host_raise_irq(CanIrq irq);

} // namespace stm32
