// The i386 context switch of HK_Fiber.hpp and the layout of a new context.
#include "platform/kernel/host/HK_Fiber.hpp"

#if !defined(__i386__)
#error "the host kernel's context switch is written for i386 (the host build is -m32)"
#endif

// Frame of a switched-out context, from its saved stack pointer upwards:
//   +0 MXCSR  +4 x87 control word  +8 edi  +12 esi  +16 ebx  +20 ebp
//   +24 return address (into hk_fiber_switch's caller, or a fiber's entry)
asm(R"(
    .text
    .p2align 4
    .globl hk_fiber_switch
    .hidden hk_fiber_switch
    .type hk_fiber_switch, @function
hk_fiber_switch:
    movl 4(%esp), %eax
    movl 8(%esp), %edx
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $8, %esp
    stmxcsr (%esp)
    fnstcw 4(%esp)
    movl %esp, (%eax)
    movl %edx, %esp
    ldmxcsr (%esp)
    fldcw 4(%esp)
    addl $8, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size hk_fiber_switch, .-hk_fiber_switch
)");

namespace {

// Words of the frame above, then the entry's frame: its (never used)
// return address and its argument.
enum FrameWord : uint32_t { MXCSR, FPUCW, EDI, ESI, EBX, EBP, RET, ENTRY_RET, ENTRY_ARG, WORDS };

} // namespace

void *hk_fiber_prepare(uint8_t *stack, size_t size, HK_FiberEntry entry, void *arg)
{
    // The argument sits on a 16-byte boundary: that is where the stack
    // pointer would be just before a call to entry.
    const uintptr_t top = (reinterpret_cast<uintptr_t>(stack) + size) & ~uintptr_t(15);
    uint32_t *frame = reinterpret_cast<uint32_t *>(top - 16) - ENTRY_ARG;
    uint32_t mxcsr = 0;
    uint16_t fpucw = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    frame[MXCSR] = mxcsr;
    frame[FPUCW] = fpucw;
    frame[EDI] = frame[ESI] = frame[EBX] = frame[EBP] = 0;
    frame[RET] = uint32_t(reinterpret_cast<uintptr_t>(entry));
    frame[ENTRY_RET] = 0;
    frame[ENTRY_ARG] = uint32_t(reinterpret_cast<uintptr_t>(arg));
    return frame;
}
