#pragma once
// WithSemaphore: takes a HAL semaphore for the rest of the scope and gives
// it back at the end. When the main thread takes it, the caller's source
// line sits in the persistent data while the take blocks, so a main thread
// stuck on a lock leaves that line for the stall report.
//
//   WITH_SEMAPHORE(_sem);   // held until the end of the enclosing block
//
// A null pointer holds nothing: code whose semaphore may not exist yet
// (single-threaded tests, before its owner's init) locks the same way.

#include "hal/HK_HAL_Namespace.hpp"

#include <cstdint>

class WithSemaphore {
public:
    // Blocks until mtx is taken (nothing when mtx is null). line is the
    // caller's __LINE__.
    WithSemaphore(HK_HAL::Semaphore *mtx, uint32_t line);
    WithSemaphore(HK_HAL::Semaphore &mtx, uint32_t line);
    // Gives the semaphore back, if one was taken.
    ~WithSemaphore();

    WithSemaphore(const WithSemaphore &) = delete;
    WithSemaphore &operator=(const WithSemaphore &) = delete;

private:
    HK_HAL::Semaphore *_mtx;
};

#ifndef HK_JOIN_NAME
#define HK_JOIN_NAME_(a, b) a##b
#define HK_JOIN_NAME(a, b) HK_JOIN_NAME_(a, b)
#endif
#define WITH_SEMAPHORE(sem) WithSemaphore HK_JOIN_NAME(_getsem, __COUNTER__)(sem, __LINE__)
