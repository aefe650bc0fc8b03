// Bare-metal start-up of the benchmark image: the vector table, the reset
// handler (FPU on, data copied, bss cleared, main moved onto its process
// stack, static constructors run, then main) and fault handlers that report the fault and stop the
// emulation with a failure status instead of hanging.
#include "bench/m4/HK_BenchKernel.hpp"
#include "bench/m4/HK_Semihost.hpp"

#include <cstdint>

extern "C" {

// Provided by the linker script.
extern uint32_t __hk_stack_top;
extern uint32_t __hk_data_start;
extern uint32_t __hk_data_end;
extern const uint32_t __hk_data_load;
extern uint32_t __hk_bss_start;
extern uint32_t __hk_bss_end;
extern void (*const __hk_init_array_start[])();
extern void (*const __hk_init_array_end[])();

int main();
[[noreturn]] void hk_reset_handler();
[[noreturn]] void hk_bench_continue();
void PendSV_Handler(); // the kernel's thread switch

// The image is never unloaded and static destructors never run, so their
// registration is dropped (no start files supply the usual handle for it).
void *__dso_handle = nullptr;
int __aeabi_atexit(void *, void (*)(void *), void *)
{
    return 0;
}

} // extern "C"

namespace {

// Coprocessor access control register of the system control block.
constexpr uintptr_t SCB_CPACR_ADDR = 0xE000ED88;
// Full access for coprocessors 10 and 11, the single-precision FPU.
constexpr uint32_t CPACR_CP10_CP11_FULL = 0xFu << 20;

[[noreturn]] void stop_on_fault(const char *name)
{
    // A row's label is printed before it runs, so the line above names the
    // benchmark that faulted.
    HK_Semihost::write("\nbench-m4: the benchmark image stopped on an exception: ");
    HK_Semihost::write(name);
    HK_Semihost::write("\n");
    HK_Semihost::exit(false);
}

void nmi_handler()
{
    stop_on_fault("NMI");
}
void hard_fault_handler()
{
    stop_on_fault("HardFault");
}
void mem_manage_handler()
{
    stop_on_fault("MemManage");
}
void bus_fault_handler()
{
    stop_on_fault("BusFault");
}
void usage_fault_handler()
{
    stop_on_fault("UsageFault");
}
void unexpected_handler()
{
    stop_on_fault("unexpected exception");
}

using Handler = void (*)();

// The core reads the initial stack pointer and the reset vector from the
// first two words; the others are the system exceptions. No peripheral
// interrupt is enabled, so the table stops after SysTick.
__attribute__((section(".hk_vectors"), used)) const Handler VECTORS[16] = {
    reinterpret_cast<Handler>(&__hk_stack_top),
    hk_reset_handler,
    nmi_handler,
    hard_fault_handler,
    mem_manage_handler,
    bus_fault_handler,
    usage_fault_handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,            // reserved
    unexpected_handler, // SVCall
    unexpected_handler, // debug monitor
    nullptr,            // reserved
    PendSV_Handler,     // the kernel's thread switch
    unexpected_handler, // SysTick (its interrupt stays off)
};

} // namespace

void hk_reset_handler()
{
    // The FPU first: compiled code may use it from here on.
    *reinterpret_cast<volatile uint32_t *>(SCB_CPACR_ADDR) |= CPACR_CP10_CP11_FULL;
    asm volatile("dsb\n\tisb" ::: "memory");

    const uint32_t *src = &__hk_data_load;
    for (uint32_t *dst = &__hk_data_start; dst < &__hk_data_end;) {
        *dst++ = *src++;
    }
    for (uint32_t *dst = &__hk_bss_start; dst < &__hk_bss_end;) {
        *dst++ = 0;
    }
    // main runs on a process stack of its own, as the board's main thread
    // does, so that the kernel can switch it (bench_kernel.cpp); the main
    // stack stays for exceptions.
    __asm volatile("msr psp, %0\n"
                   "movs r0, #2\n"
                   "msr control, r0\n"
                   "isb\n"
                   "b hk_bench_continue\n" ::"r"(hk_bench_process_stack_top())
                   : "r0", "memory");
    for (;;) {
    }
}

void hk_bench_continue()
{
    for (auto *ctor = __hk_init_array_start; ctor < __hk_init_array_end; ++ctor) {
        (*ctor)();
    }
    HK_Semihost::exit(main() == 0);
}
