/*
 * Brackets a scope with two scheduler calls, the wait on entry and 0 on exit; with no scheduler
 * set, both are skipped.
 */
#include "hal/ExpectDelay.hpp"

#include "hal/HAL.hpp"
#include "hal/Scheduler.hpp"

ExpectDelay::ExpectDelay(uint32_t ms)
{
    if (hal.scheduler != nullptr) {
        hal.scheduler->expect_delay_ms(ms);
    }
}

ExpectDelay::~ExpectDelay()
{
    if (hal.scheduler != nullptr) {
        hal.scheduler->expect_delay_ms(0);
    }
}
