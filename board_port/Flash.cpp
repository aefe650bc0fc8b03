/*
 * Forwards flash calls to the controller functions, taking the mutex only in erasepage() and
 * write(); page queries and keep_unlocked() do not wait for it.
 */
#include "board_port/Flash.hpp"

#include "board_port/stm32_flash.hpp"

namespace ChibiOS {

Flash::Flash()
{
    chMtxObjectInit(&_mutex);
}

uint32_t Flash::getpageaddr(uint32_t page)
{
    return stm32_flash_getpageaddr(page);
}

uint32_t Flash::getpagesize(uint32_t page)
{
    return stm32_flash_getpagesize(page);
}

uint32_t Flash::getnumpages()
{
    return stm32_flash_getnumpages();
}

bool Flash::erasepage(uint32_t page)
{
    chMtxLock(&_mutex);
    // The result is held in a local so that the mutex is released after a failure too.
    const bool ok = stm32_flash_erasepage(page);
    chMtxUnlock(&_mutex);
    return ok;
}

bool Flash::write(uint32_t addr, const void *buf, uint32_t count)
{
    chMtxLock(&_mutex);
    const bool ok = stm32_flash_write(addr, buf, count);
    chMtxUnlock(&_mutex);
    return ok;
}

void Flash::keep_unlocked(bool set)
{
    stm32_flash_keep_unlocked(set);
}

bool Flash::ispageerased(uint32_t page)
{
    return stm32_flash_ispageerased(page);
}

} // namespace ChibiOS
