/*
 * Attaches the flash model only after its image opens; _attached keeps the destructor from
 * detaching a chip this object never attached.
 */
#include "sim/board/BoardFlash.hpp"

#include "sim/board/StateDir.hpp"

namespace sim {

BoardFlash::BoardFlash() : _model(&_clock) {}

BoardFlash::~BoardFlash()
{
    if (_attached) {
        stm32::attach_flash_hardware(nullptr);
    }
}

bool BoardFlash::open(const std::string &state_dir, std::string &error)
{
    if (!_model.open(state_path(state_dir, STATE_FLASH_FILE), error)) {
        return false;
    }
    stm32::attach_flash_hardware(&_model);
    _attached = true;
    return true;
}

} // namespace sim
