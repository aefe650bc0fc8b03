#include "board_port/RCOutputServices.hpp"

#include <cstring>

namespace ChibiOS {

thread_t *RCOutputServices::thread_create(tfunc_t fn, void *arg, const char *name,
                                          uint32_t stack_bytes, tprio_t prio)
{
    // The record sits at the top of the working area, above the stack.
    const size_t wa_size = stack_bytes + sizeof(thread_t) + 64;
    return chThdCreateFromHeap(nullptr, wa_size, name, prio, fn, arg);
}

void *RCOutputServices::malloc_dma(size_t size)
{
    // The default heap lies in main RAM, which DMA reaches.
    void *p = chHeapAlloc(nullptr, size);
    if (p != nullptr) {
        memset(p, 0, size);
    }
    return p;
}

void RCOutputServices::free_dma(void *ptr)
{
    if (ptr != nullptr) {
        chHeapFree(ptr);
    }
}

} // namespace ChibiOS
