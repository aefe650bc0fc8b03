#include "sim/board/SimKernel.hpp"

namespace sim {

HK_HostKernel::Options kernel_options(const SimOptions &opts)
{
    HK_HostKernel::Options k;
    // Whole microseconds of the requested seconds; 0 runs without limit.
    k.duration_us = opts.has_duration ? uint64_t(double(opts.duration_s) * 1e6 + 0.5) : 0;
    k.speedup = opts.speedup;
    k.stop_when_main_returns = false;
    return k;
}

} // namespace sim
