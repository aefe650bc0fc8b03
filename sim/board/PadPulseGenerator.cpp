/*
 * Makes a fixed-period pulse train from two kernel events that arm each other: rise() schedules
 * the fall, and fall() schedules the next rise. One event is pending at a time, so cancelling its
 * id ends the train.
 */
#include "sim/board/PadPulseGenerator.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/host/PadHardware.hpp"

namespace sim {

PadPulseGenerator::PadPulseGenerator(stm32::ioline_t line) : _line(line) {}

PadPulseGenerator::~PadPulseGenerator()
{
    if (_event) {
        HK_HostKernel::cancel_event(_event);
    }
}

bool PadPulseGenerator::start(uint32_t width_us)
{
    if (width_us == 0 || width_us >= PERIOD_US) {
        return false;
    }
    // A train already running picks this up at its next rise; a fall already scheduled keeps the
    // old width.
    _width_us = width_us;
    if (!_running) {
        _running = true;
        _rise_us = HK_HostKernel::now_us();
        stm32::PadHardware::drive_input(_line, 0);
        _event = HK_HostKernel::schedule_event(_rise_us, "pwm rise", [this] { rise(); });
    }
    return true;
}

void PadPulseGenerator::stop()
{
    if (_event) {
        HK_HostKernel::cancel_event(_event);
        _event = 0;
    }
    _running = false;
    stm32::PadHardware::drive_input(_line, 0);
}

void PadPulseGenerator::rise()
{
    stm32::PadHardware::drive_input(_line, 1);
    _pulses++;
    // With a rise planned at 20000 and a width of 1500, the fall comes at 21500 and the next rise
    // at 40000.
    _event = HK_HostKernel::schedule_event(_rise_us + _width_us, "pwm fall", [this] { fall(); });
}

void PadPulseGenerator::fall()
{
    stm32::PadHardware::drive_input(_line, 0);
    // From the planned time, so late delivery never drifts the train.
    _rise_us += PERIOD_US;
    _event = HK_HostKernel::schedule_event(_rise_us, "pwm rise", [this] { rise(); });
}

} // namespace sim
