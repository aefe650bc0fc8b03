#pragma once
// The global allocation functions (HK_Allocation.cpp) zero-fill every
// block. Code that handles running out of memory allocates with
// `new (std::nothrow)` (or the board's allocator), which returns null on
// failure; the compiler keeps the null checks after that form. The ordinary
// `new` cannot report a failure (the firmware is built without exceptions
// and the compiler assumes its result is never null), so when memory runs
// out it stops the program (abort) rather than return a pointer the caller
// would write through.

#include <cstdint>

#if defined(HK_TARGET_HOST)
// Host builds only, for tests: after `successes` more no-throw allocations
// succeed, every later one fails (returns null) until this is called
// again; a negative count makes none fail (the default). Not thread safe:
// set it where only the code under test allocates.
void hk_allocation_fail_nothrow_after(int32_t successes);
#endif
