// The global allocation functions: every heap allocation is zero-filled and
// a failed one gives null instead of throwing (the firmware is built
// without exceptions; callers check for null). All forms, arrays, sized and
// no-throw deletes included, go to calloc and free so that they pair up.

#include <cstdlib>
#include <new>

namespace {

void *zeroed_allocation(std::size_t size) { return calloc(size > 0 ? size : 1, 1); }

}  // namespace

// Referenced by the link of every program (core/CMakeLists.txt) so that this
// file, and with it the allocation functions below, is always linked in.
extern "C" const char hk_zeroed_allocation_linked = 1;

void *operator new(std::size_t size) { return zeroed_allocation(size); }
void *operator new[](std::size_t size) { return zeroed_allocation(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return zeroed_allocation(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return zeroed_allocation(size); }

void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, std::size_t) noexcept { free(p); }
void operator delete[](void *p, std::size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
