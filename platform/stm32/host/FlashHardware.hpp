// Host stand-in for the chip's flash interface: the calls of
// platform/stm32/FlashRegisters.hpp land on the FlashHardware attached here,
// normally the simulator's flash model (sim/board/FlashModel.hpp).
//
// With nothing attached, register reads return 0, writes are dropped and the
// flash array reads as erased, so code that touches flash without a board
// fails cleanly instead of crashing.
#pragma once

#include "platform/stm32/FlashRegisters.hpp"

namespace stm32 {

class FlashHardware {
public:
    virtual uint32_t reg_read(FlashReg reg) = 0;
    virtual void reg_write(FlashReg reg, uint32_t value) = 0;
    // A write of size_bytes (2 or 4) into the flash array at addr.
    virtual void program(uint32_t addr, uint32_t value, uint8_t size_bytes) = 0;
    // The array content at addr (absolute); valid up to the array's end.
    virtual const uint8_t *memory(uint32_t addr) = 0;
    virtual uint32_t rcc_cr() = 0;

protected:
    ~FlashHardware() = default;
};

// Makes hw (borrowed; nullptr detaches) the flash the firmware drives.
void attach_flash_hardware(FlashHardware *hw);

} // namespace stm32
