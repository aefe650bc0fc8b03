#include "core/mainloop/HK_LoopPacer.hpp"

#include "hal/HK_HAL.hpp"

void HK_LoopPacer::wait_for_sample()
{
    if (_period_us == 0) {
        return;
    }
    uint64_t now_us = HK_HAL::micros64();
    if (_next_sample_us == 0 || now_us > _next_sample_us + _period_us / 8U) {
        // first sample, or too late to keep the phase: a new period from now
        _next_sample_us = now_us + _period_us;
    }
    // Sleeps are at most 65535 µs each on the kernel.
    while (now_us < _next_sample_us) {
        const uint64_t wait_us = _next_sample_us - now_us;
        hal.scheduler->delay_microseconds_boost(
            static_cast<uint16_t>(wait_us > 65535U ? 65535U : wait_us));
        const uint64_t after_us = HK_HAL::micros64();
        if (after_us == now_us) {
            break; // a clock that does not move: do not spin
        }
        now_us = after_us;
    }
    _next_sample_us += _period_us;
}
