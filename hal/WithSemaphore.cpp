/*
 * Ties a semaphore to an object's lifetime, noting the caller's line while the main thread waits
 * for it.
 */
#include "hal/WithSemaphore.hpp"

#include "hal/HAL.hpp"
#include "hal/Scheduler.hpp"
#include "hal/Semaphore.hpp"
#include "hal/Util.hpp"

WithSemaphore::WithSemaphore(HK_HAL::Semaphore &mtx, uint32_t line) : WithSemaphore(&mtx, line) {}

WithSemaphore::WithSemaphore(HK_HAL::Semaphore *mtx, uint32_t line) : _mtx(mtx)
{
    if (_mtx == nullptr) {
        return;
    }
    HK_HAL::Util *util = hal.util;
    // Other threads leave the line alone, so they can't overwrite the main thread's; the null
    // tests allow locking before hal is filled in.
    const bool in_main =
        hal.scheduler != nullptr && util != nullptr && hal.scheduler->in_main_thread();
    if (in_main) {
        util->persistent_data.semaphore_line = uint16_t(line);
    }
    _mtx->take_blocking();
    if (in_main) {
        // Cleared once taken, so a non-zero line means the main thread is still waiting.
        util->persistent_data.semaphore_line = 0;
    }
}

WithSemaphore::~WithSemaphore()
{
    if (_mtx != nullptr) {
        (void)_mtx->give();
    }
}
