/*
 * Resolves a thread name by walking the kernel registry, then hands the thread to the host kernel,
 * which raises the fault; an unknown name injects nothing and returns false.
 */
#include "sim/board/FaultInjection.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

#include <cstring>

namespace sim {

thread_t *find_thread(const char *name)
{
    for (thread_t *tp = chRegFirstThread(); tp != nullptr; tp = chRegNextThread(tp)) {
        const char *n = chRegGetThreadNameX(tp);
        // The registry may give a null name, which strcmp cannot take.
        if (n != nullptr && strcmp(n, name) == 0) {
            return tp;
        }
    }
    return nullptr;
}

bool inject_fault_on_thread(const char *name, HK_FaultKind kind, uint32_t fault_address)
{
    thread_t *tp = find_thread(name);
    if (tp == nullptr) {
        return false;
    }
    HK_HostKernel::inject_fault(tp, kind, fault_address);
    return true;
}

} // namespace sim
