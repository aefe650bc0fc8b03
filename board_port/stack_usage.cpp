/*
 * Estimates a stack's never-used bytes by counting intact fill words up from its low end, and
 * copies thread names into fixed-size fields.
 */
#include "board_port/stack_usage.hpp"

#include "platform/kernel/HK_Kernel.hpp"

#include <cstring>

uint32_t hk_stack_free(const uint8_t *base, uint32_t size)
{
    constexpr uint32_t FILL_WORD = uint32_t(HK_STACK_FILL_BYTE) * 0x01010101u;
    uint32_t free_bytes = 0;
    // A tail under 4 bytes is ignored: size 10 gives at most 8.
    while (free_bytes + 4 <= size) {
        uint32_t word;
        memcpy(&word, base + free_bytes, sizeof(word));
        if (word != FILL_WORD) {
            break;
        }
        free_bytes += 4;
    }
    return free_bytes;
}

void hk_thread_stack(const thread_t *tp, uint8_t *&base, uint32_t &size)
{
    const HK_MemoryRegion process = hk_memory_region(HK_MemoryRegionId::PROCESS_STACK);
    if (tp->wabase == nullptr || tp->wabase == process.base) {
        base = process.base;
        size = process.size;
        return;
    }
    base = tp->wabase;
    const uint8_t *top = reinterpret_cast<const uint8_t *>(tp);
    // The thread's own structure lies above its stack, so its address is the stack's top.
    size = top > base ? uint32_t(top - base) : 0;
}

void hk_copy_thread_name(char *field, uint32_t n, const char *name)
{
    // Writes no terminator; bytes past a short name keep their old values.
    for (uint32_t i = 0; name != nullptr && i < n && name[i] != '\0'; i++) {
        field[i] = name[i];
    }
}
