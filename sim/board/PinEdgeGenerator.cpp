/*
 * Toggles a pad a set number of times through one self-renewing kernel event. start() first
 * cancels any wave in progress, and the level carries over from one wave to the next.
 */
#include "sim/board/PinEdgeGenerator.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/host/PadHardware.hpp"

namespace sim {

PinEdgeGenerator::PinEdgeGenerator(stm32::ioline_t line, uint8_t idle_level)
    : _line(line), _level(idle_level ? 1 : 0)
{
    stm32::PadHardware::drive_input(_line, _level);
}

PinEdgeGenerator::~PinEdgeGenerator()
{
    stop();
}

void PinEdgeGenerator::start(uint32_t interval_us, uint32_t edges)
{
    stop();
    // An interval of 0 becomes 1 µs, so the planned time moves on with each edge.
    _interval_us = interval_us ? interval_us : 1;
    _remaining = edges;
    _next_us = HK_HostKernel::now_us() + _interval_us;
    if (_remaining > 0) {
        _event = HK_HostKernel::schedule_event(_next_us, "pin edge", [this] { step(); });
    }
}

void PinEdgeGenerator::stop()
{
    if (_event) {
        HK_HostKernel::cancel_event(_event);
        _event = 0;
    }
    _remaining = 0;
}

void PinEdgeGenerator::step()
{
    // This event has been delivered; clearing its id keeps stop() from cancelling it after the
    // last edge.
    _event = 0;
    _level ^= 1u;
    _made++;
    _last_us = HK_HostKernel::now_us();
    stm32::PadHardware::drive_input(_line, _level);
    if (--_remaining > 0) {
        // From the planned time, so late delivery never drifts the wave.
        _next_us += _interval_us;
        _event = HK_HostKernel::schedule_event(_next_us, "pin edge", [this] { step(); });
    }
}

} // namespace sim
