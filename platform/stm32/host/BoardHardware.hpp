// Host stand-in for the chip's reset, backup-domain, watchdog and
// system-control registers: the calls of platform/stm32/BoardRegisters.hpp
// land on the BoardHardware attached here, normally the simulator's chip
// model (sim/board/ChipModel.hpp).
//
// With nothing attached, registers read 0, writes are dropped and the id
// reads as zeros, so code that touches them without a board fails cleanly;
// cpu_stop() then halts the kernel.
#pragma once

#include "platform/stm32/BoardRegisters.hpp"

namespace stm32 {

class BoardHardware {
public:
    virtual uint32_t reg_read(BoardReg reg) = 0;
    virtual void reg_write(BoardReg reg, uint32_t value) = 0;
    virtual uint32_t bkp_read(uint8_t index) = 0;
    virtual void bkp_write(uint8_t index, uint32_t value) = 0;
    virtual void unique_id(uint8_t id[UNIQUE_ID_BYTES]) = 0;
    // True when a reset will come without further firmware action: one was
    // requested, or the watchdog runs.
    virtual bool reset_coming() = 0;
    // True once the reset has happened for the running firmware (the
    // simulator restarts the process instead, so this is for tests, whose
    // reset handler ends the kernel's run).
    virtual bool reset_taken() = 0;

protected:
    ~BoardHardware() = default;
};

// Makes hw (borrowed; nullptr detaches) the chip the firmware drives.
void attach_board_hardware(BoardHardware *hw);

} // namespace stm32
