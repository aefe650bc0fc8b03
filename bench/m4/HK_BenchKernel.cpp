/*
 * Supplies the memory, timer hooks and partner thread that let kernel calls be measured. The first
 * request starts the kernel and the partner; later requests only return the semaphore on which the
 * partner waits.
 */
#include "bench/m4/HK_BenchKernel.hpp"

#include "platform/kernel/armv7m/HK_ArmCore.hpp"

namespace {

constexpr size_t PROCESS_STACK_BYTES = 32 * 1024;
constexpr size_t HEAP_BYTES = 4096;

alignas(8) uint8_t g_process_stack[PROCESS_STACK_BYTES];
alignas(8) uint8_t g_heap[HEAP_BYTES];
alignas(8) uint8_t g_partner_area[1024];
semaphore_t g_partner_sem;
bool g_started = false;

void partner(void *)
{
    for (;;) {
        (void)chSemWait(&g_partner_sem);
    }
}

} // namespace

// No system timer on this machine: the kernel's clock stands still.
extern "C" {
void hk_systimer_start();
uint16_t hk_systimer_count();
void hk_systimer_alarm(uint16_t at_count, uint32_t delta_us);
void hk_systimer_start() {}
uint16_t hk_systimer_count()
{
    return 0;
}
void hk_systimer_alarm(uint16_t, uint32_t) {}
}

uint32_t *hk_bench_process_stack_top()
{
    // One past the end of the array, because the stack grows downwards and a push lowers the
    // pointer before storing.
    return reinterpret_cast<uint32_t *>(g_process_stack + PROCESS_STACK_BYTES);
}

semaphore_t *hk_bench_kernel_partner()
{
    if (!g_started) {
        hk_arm::Layout layout{};
        layout.process_stack = g_process_stack;
        layout.isr_stack = nullptr;
        layout.heap_base = g_heap;
        layout.heap_bytes = HEAP_BYTES;
        hk_arm::kernel_start(layout);
        // Must precede the thread's creation: the partner has the higher priority and waits on
        // this semaphore as soon as it runs.
        chSemObjectInit(&g_partner_sem, 0);
        chThdCreateStatic(g_partner_area, sizeof g_partner_area, NORMALPRIO + 1, partner, nullptr);
        g_started = true;
    }
    return &g_partner_sem;
}
