/*
 * Keeps one delay callback and runs it on request, without nesting.
 */
#include "hal/Scheduler.hpp"

namespace HK_HAL {

void Scheduler::register_delay_callback(Proc proc, uint16_t min_time_ms)
{
    _delay_cb = proc;
    _min_delay_cb_ms = min_time_ms;
}

void Scheduler::call_delay_cb()
{
    // A callback that sleeps could otherwise re-enter itself.
    if (_delay_cb == nullptr || _in_delay_callback) {
        return;
    }
    _in_delay_callback = true;
    _delay_cb();
    _in_delay_callback = false;
}

} // namespace HK_HAL
