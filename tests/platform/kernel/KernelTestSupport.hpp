// Helpers shared by the kernel tests: a run with a main function, and a
// log of what the threads did, in the order they did it.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kernel_test {

// A working area for a static thread, 8-byte aligned.
template <size_t N> struct alignas(8) WorkingArea {
    uint8_t bytes[N];
};

constexpr size_t WA_BYTES = 1024;

// Runs main_fn in the kernel until it returns (or limit_us of virtual
// time pass) and returns how the run ended.
inline HK_HostKernel::RunResult
run_main(const std::function<void()> &main_fn, uint64_t limit_us = 10 * 1000 * 1000,
         HK_HostKernel::TraceMode trace = HK_HostKernel::TraceMode::OFF)
{
    HK_HostKernel::Options opts;
    opts.duration_us = limit_us;
    opts.trace = trace;
    return HK_HostKernel::run(opts, main_fn);
}

// What a thread records: its label and the virtual time.
struct Step {
    std::string what;
    uint64_t at_us;
    bool operator==(const Step &o) const { return what == o.what && at_us == o.at_us; }
};

} // namespace kernel_test
