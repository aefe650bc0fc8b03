/*
 * Forwards each service the storage driver asks for to the HAL. The functions keep no state and
 * look up `hal` at the time of the call, so the object can be built before `hal` is filled in.
 */
#include "board_port/StorageServices.hpp"

#include "hal/InternalErrorReport.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"
#include "platform/stm32/FlashRegisters.hpp"

namespace ChibiOS {

uint32_t StorageServices::millis()
{
    return HK_HAL::millis();
}

void StorageServices::delay_ms(uint16_t ms)
{
    hal.scheduler->delay(ms);
}

void StorageServices::expect_delay_ms(uint32_t ms)
{
    hal.scheduler->expect_delay_ms(ms);
}

bool StorageServices::soft_armed()
{
    return hal.util->get_soft_armed();
}

bool StorageServices::watchdog_reset_while_armed()
{
    // Both tests are needed: the armed flag in the persistent data counts only when the watchdog
    // caused the reset.
    return hal.util->was_watchdog_reset() && hal.util->last_persistent_data.armed;
}

const uint8_t *StorageServices::flash_memory(uint32_t addr)
{
    return stm32::flash_memory(addr);
}

void StorageServices::console(const char *text)
{
    if (hal.console != nullptr) {
        hal.console->write(text);
    }
}

void StorageServices::internal_error(uint32_t error_code)
{
    HK_HAL::InternalErrorReport::raise(HK_HAL::InternalErrorKind(error_code), uint16_t(__LINE__));
}

void StorageServices::panic(const char *message)
{
    // The message goes in as an argument, so a percent sign in it is not taken as a format.
    HK_HAL::panic("%s", message);
}

} // namespace ChibiOS
