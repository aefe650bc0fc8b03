// The kernel tests' helpers on the emulated chip: the same names as the
// host's (tests/platform/kernel/KernelTestSupport.hpp), with a run that is
// the calling thread itself. run_main calls main_fn on the main thread at
// NORMALPRIO; when it returns, every thread it left behind is taken out of
// the kernel (as the host kernel ends a run), so the next test starts
// clean. Time limits and traces are host controls and are not kept.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hk_chip_test {
// Runs fn as a kernel run would, then removes what the run left behind.
void run_in_kernel(const std::function<void()> &fn);
} // namespace hk_chip_test

namespace kernel_test {

template <size_t N> struct alignas(8) WorkingArea {
    uint8_t bytes[N];
};

constexpr size_t WA_BYTES = 1024;

inline void run_main(const std::function<void()> &main_fn)
{
    hk_chip_test::run_in_kernel(main_fn);
}

struct Step {
    std::string what;
    uint64_t at_us;
    bool operator==(const Step &o) const { return what == o.what && at_us == o.at_us; }
};

} // namespace kernel_test
