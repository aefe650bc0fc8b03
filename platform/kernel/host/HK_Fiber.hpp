// User-space context switches for the host kernel: each kernel thread runs
// on a stack of its own, all of them on the one host thread that called
// HK_HostKernel::run().
//
// A switch saves the callee-saved registers of the i386 calling convention
// (ebp, ebx, esi, edi), the SSE control and status register and the x87
// control word on the stack being left, stores its stack pointer, loads the
// other one and restores the same from there: no system call, a few ns.
// The caller-saved registers are saved by the compiler around the call,
// as around any function call.
//
// Not thread-safe by design: only the token holder of the kernel switches.
// AddressSanitizer must be told of each switch; HK_KernelCore does that
// around hk_fiber_switch().
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Saves the caller's context, writes its stack pointer to *save_sp and
// resumes the context whose stack pointer is next_sp. Returns when some
// later switch resumes the saved context.
void hk_fiber_switch(void **save_sp, void *next_sp);
}

// The entry of a fiber: called with the argument given to
// hk_fiber_prepare(); must never return (there is no frame to return to).
using HK_FiberEntry = void (*)(void *arg);

// Lays out a fresh context at the top of [stack, stack + size) so that the
// first hk_fiber_switch() to the returned stack pointer calls entry(arg)
// with the stack aligned as the ABI wants (16 bytes at the call). The
// control registers start as the caller's are now.
void *hk_fiber_prepare(uint8_t *stack, size_t size, HK_FiberEntry entry, void *arg);
