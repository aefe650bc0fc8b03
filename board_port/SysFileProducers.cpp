/*
 * Answers the system file requests that need a check first: a source that is not there yet gives
 * false instead of an empty report. The storage and flash requests hand out pointers to the live
 * memory, not copies.
 */
#include "board_port/SysFileProducers.hpp"

#include "board_port/CANLogSink.hpp"
#include "board_port/stm32_flash.hpp"
#include "hal/HAL.hpp"
#include "platform/stm32/FlashRegisters.hpp"

namespace ChibiOS {

bool SysFileProducers::can_log(ExpandingString &str)
{
    CANLogSink *sink = CANLogSink::get();
    return sink != nullptr && sink->retrieve(str);
}

bool SysFileProducers::can0_stats(ExpandingString &str)
{
    if (hal.can[0] == nullptr) {
        return false;
    }
    _can.get_stats(str);
    return true;
}

bool SysFileProducers::storage(const uint8_t *&ptr, uint32_t &size)
{
    void *mirror = nullptr;
    size_t length = 0;
    // On false, ptr and size keep the caller's values.
    if (!_storage.get_storage_ptr(mirror, length)) {
        return false;
    }
    ptr = static_cast<const uint8_t *>(mirror);
    size = uint32_t(length);
    return true;
}

const uint8_t *SysFileProducers::flash()
{
    return stm32::flash_memory(stm32_flash_getpageaddr(0));
}

} // namespace ChibiOS
