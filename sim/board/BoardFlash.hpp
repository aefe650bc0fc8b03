// The simulated board's flash chip, kept in the state directory: a flash
// model over STATE_FLASH_FILE, on the kernel's clock, attached as the flash
// the firmware drives. One per run of the simulator; what the firmware
// programmed is in the file the moment it is programmed, so the next run
// (or a run after a kill) starts from it.
#pragma once

#include "sim/board/FlashModel.hpp"
#include "sim/board/KernelFlashClock.hpp"

#include <string>

namespace sim {

class BoardFlash {
public:
    BoardFlash();
    ~BoardFlash();
    BoardFlash(const BoardFlash &) = delete;
    BoardFlash &operator=(const BoardFlash &) = delete;

    // Maps the flash image of state_dir (created erased when missing) and
    // attaches the chip. False with a message in error when the image
    // cannot be used; nothing is attached then.
    [[nodiscard]] bool open(const std::string &state_dir, std::string &error);

    FlashModel &model() { return _model; }

private:
    KernelFlashClock _clock;
    FlashModel _model;
    bool _attached = false;
};

} // namespace sim
