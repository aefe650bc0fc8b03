// The global allocation functions: every heap allocation is zero-filled.
// The no-throw forms give null when memory runs out, and callers check;
// the ordinary forms cannot say so (no exceptions, and the compiler drops
// null checks after them), so they stop the system instead of handing out
// a null pointer the caller would write through. All forms, arrays, sized
// and no-throw deletes included, go to calloc and free so that they pair up.

#include "core/common/HK_Allocation.hpp"

#include <cstdlib>
#include <new>

namespace {

void *zeroed_allocation(std::size_t size)
{
    return calloc(size > 0 ? size : 1, 1);
}

void *zeroed_or_stop(std::size_t size)
{
    void *p = zeroed_allocation(size);
    if (p == nullptr) {
        abort(); // a caller of this form never checks, so stop here
    }
    return p;
}

#if defined(HK_TARGET_HOST)
int32_t nothrow_successes_left = -1;
#endif

void *zeroed_or_null(std::size_t size)
{
#if defined(HK_TARGET_HOST)
    if (nothrow_successes_left == 0) {
        return nullptr;
    }
    if (nothrow_successes_left > 0) {
        nothrow_successes_left--;
    }
#endif
    return zeroed_allocation(size);
}

} // namespace

#if defined(HK_TARGET_HOST)
void hk_allocation_fail_nothrow_after(int32_t successes)
{
    nothrow_successes_left = successes < 0 ? -1 : successes;
}
#endif

// Referenced by the link of every program (core/CMakeLists.txt) so that this
// file, and with it the allocation functions below, is always linked in.
extern "C" const char hk_zeroed_allocation_linked = 1;

void *operator new(std::size_t size)
{
    return zeroed_or_stop(size);
}
void *operator new[](std::size_t size)
{
    return zeroed_or_stop(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return zeroed_or_null(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return zeroed_or_null(size);
}

void operator delete(void *p) noexcept
{
    free(p);
}
void operator delete[](void *p) noexcept
{
    free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    free(p);
}
