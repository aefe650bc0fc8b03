/*
 * Forwards clock reads and event scheduling to HK_HostKernel; the callback is handed the due time
 * it was scheduled for.
 */
#include "sim/board/KernelClock.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

namespace sim {

uint64_t KernelClock::now_us() const
{
    return HK_HostKernel::now_us();
}

bool KernelClock::schedule_at_us(uint64_t due_us, Callback callback, void *context)
{
    (void)HK_HostKernel::schedule_event(due_us, "physics", [=] { callback(context, due_us); });
    return true;
}

} // namespace sim
