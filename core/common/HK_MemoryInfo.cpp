/*
 * Keeps one pointer to the free-heap query and calls it afresh on every request.
 */
#include "core/common/HK_MemoryInfo.hpp"

namespace {
HK_AvailableMemoryFn available_memory_fn = nullptr;
}

void hk_set_available_memory_fn(HK_AvailableMemoryFn fn)
{
    available_memory_fn = fn;
}

uint32_t hk_available_memory()
{
    return available_memory_fn != nullptr ? available_memory_fn() : UINT32_MAX;
}
