// The reset handler: from reset to main on the STM32F405.
//
//  1. With interrupts off, fill the interrupt stack and the process stack
//     with the stack pattern, move thread mode onto the process stack (the
//     main thread's) and leave the main stack to interrupts; FPU on.
//  2. Point the vector table at this image (the start sector's table is at
//     address 0).
//  3. __early_init: the board's pins and the clock tree, before RAM is
//     initialised.
//  4. Copy the initialised data, clear bss and the core-coupled RAM.
//  5. Start the kernel: the code running becomes the main thread; the
//     idle thread and the system timer start. Interrupts on.
//  6. __late_init: the board's HAL and heaps, before the static objects.
//  7. The static constructors, then main. main does not return on the
//     board; if it does, the main thread ends.
#if defined(HK_TARGET_ARM)

#include "platform/kernel/HK_Kernel.hpp"
#include "platform/kernel/armv7m/HK_ArmCore.hpp"

#include <cstdint>
#include <cstring>

extern "C" {

// From the linker script.
extern uint32_t __isr_stack_base[];
extern uint32_t __isr_stack_end[];
extern uint32_t __process_stack_base[];
extern uint32_t __process_stack_end[];
extern uint32_t __data_load[];
extern uint32_t __data_start[];
extern uint32_t __data_end[];
extern uint32_t __bss_start[];
extern uint32_t __bss_end[];
extern uint32_t __heap_base[];
extern uint32_t __heap_end[];
extern uint32_t __ccm_base[];
extern uint32_t __ccm_end[];
extern uint32_t __ram_base[];
extern uint32_t __ram_end[];
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
extern const uint32_t hk_vectors[];

int main();
void Reset_Handler();
void hk_reset_continue();
void __early_init();
void __late_init();

// Set once the static constructors have run: before that the board's
// objects (the HAL, its scheduler) are raw memory, which the fault
// handlers must not read.
bool hk_static_objects_built = false;

// Static objects live until power-off: their destructors are never
// registered (and never need the heap for it).
int __cxa_atexit(void (*)(void *), void *, void *);
int __cxa_atexit(void (*)(void *), void *, void *)
{
    return 0;
}
void *__dso_handle = nullptr;

// An assertion inside the runtime library (its number conversions carry
// some) stops the system through the kernel's halt, and so the board's
// halt hook, instead of printing through the runtime's own stdio, which
// the image otherwise does without.
[[noreturn]] void __assert_func(const char *file, int line, const char *func, const char *expr);
void __assert_func(const char *, int, const char *, const char *)
{
    chSysHalt("runtime library assertion");
}

// __early_init is the board's (board_port/board_pins.cpp): no default, so
// that the reference below brings it into every image. __late_init has
// one, for images without the board (the kernel tests); the board's wins
// wherever the board is linked.
__attribute__((weak)) void __late_init() {}

// The core-coupled RAM: the linker script's region on the chip; a board
// profile may place it elsewhere.
uint32_t *hk_board_ccm_region(uint32_t *bytes);
__attribute__((weak)) uint32_t *hk_board_ccm_region(uint32_t *bytes)
{
    *bytes =
        uint32_t(reinterpret_cast<uint8_t *>(__ccm_end) - reinterpret_cast<uint8_t *>(__ccm_base));
    return __ccm_base;
}

__attribute__((naked, noreturn)) void Reset_Handler()
{
    __asm volatile("cpsid i\n"
                   "ldr r2, =0x55555555\n"
                   "ldr r0, =__isr_stack_base\n"
                   "ldr r1, =__isr_stack_end\n"
                   "1: cmp r0, r1\n"
                   "itt lo\n"
                   "strlo r2, [r0], #4\n"
                   "blo 1b\n"
                   "ldr r0, =__process_stack_base\n"
                   "ldr r1, =__process_stack_end\n"
                   "2: cmp r0, r1\n"
                   "itt lo\n"
                   "strlo r2, [r0], #4\n"
                   "blo 2b\n"
                   "msr psp, r1\n"
                   "movs r0, #2\n"
                   "msr control, r0\n"
                   "isb\n"
                   // CPACR: full access to CP10 and CP11 (the FPU).
                   "ldr r0, =0xE000ED88\n"
                   "ldr r1, [r0]\n"
                   "orr r1, r1, #0xF00000\n"
                   "str r1, [r0]\n"
                   "dsb\n"
                   "isb\n"
                   "b hk_reset_continue\n");
}

__attribute__((noreturn)) void hk_reset_continue()
{
    *reinterpret_cast<volatile uint32_t *>(0xE000ED08) = reinterpret_cast<uint32_t>(hk_vectors);
    __asm volatile("dsb\n isb" ::: "memory");
    __early_init();

    for (uint32_t *s = __data_load, *d = __data_start; d < __data_end;) {
        *d++ = *s++;
    }
    for (uint32_t *d = __bss_start; d < __bss_end;) {
        *d++ = 0;
    }
    uint32_t ccm_bytes = 0;
    uint32_t *const ccm = hk_board_ccm_region(&ccm_bytes);
    for (uint32_t *d = ccm; d < ccm + ccm_bytes / 4;) {
        *d++ = 0;
    }

    hk_arm::Layout layout{};
    layout.main_ram = reinterpret_cast<uint8_t *>(__ram_base);
    layout.main_ram_bytes = uint32_t(reinterpret_cast<uint8_t *>(__ram_end) - layout.main_ram);
    layout.ccm_ram = reinterpret_cast<uint8_t *>(ccm);
    layout.ccm_ram_bytes = ccm_bytes;
    layout.isr_stack = reinterpret_cast<uint8_t *>(__isr_stack_base);
    layout.process_stack = reinterpret_cast<uint8_t *>(__process_stack_base);
    layout.heap_base = reinterpret_cast<uint8_t *>(__heap_base);
    layout.heap_bytes = uint32_t(reinterpret_cast<uint8_t *>(__heap_end) - layout.heap_base);
    // The default heap is handed out zero-filled at start.
    memset(layout.heap_base, 0, layout.heap_bytes);
    hk_arm::kernel_start(layout);
    __asm volatile("cpsie i" ::: "memory");

    __late_init();
    for (void (**f)() = __init_array_start; f < __init_array_end; f++) {
        (*f)();
    }
    hk_static_objects_built = true;
    (void)main();
    chThdExit(MSG_OK);
}
}

#endif
