// The kernel stand-in's virtual clock and event queue as the physics
// stepper's VirtualClockPort: each physics step is a simulated peripheral
// event, run in interrupt context at its virtual time, so the firmware's
// threads and the physics share one deterministic time line.
//
// Kernel context only (a kernel thread or an event callback), during a
// HK_HostKernel::run().
#pragma once

#include "sim/world/PhysicsStepper.hpp"

namespace sim {

class KernelClock final : public VirtualClockPort {
public:
    uint64_t now_us() const override;
    // Queues the event with the kernel (name "physics" in its trace);
    // always accepted.
    bool schedule_at_us(uint64_t due_us, Callback callback, void *context) override;
};

} // namespace sim
