/*
 * Produces the pulse train with a chain of kernel events: start() schedules rise(), rise() samples
 * and schedules fall(), and fall() schedules the next rise(). Each handler schedules its
 * successor, so one event is pending at a time and _event holds its id. When there is nothing to
 * report, rise() leaves the pad low and schedules itself again.
 */
#include "sim/devices/rangefinder/PulseWidthRangeModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/devices/wheelencoder/WheelSignals.hpp"

#include <cmath>

namespace sim {

PulseWidthRangeModel::PulseWidthRangeModel(const char *name, int pin, int stop_pin,
                                           const Scene &scene, const VirtualClockPort &clock,
                                           const TruthHistory &truth, uint64_t run_seed)
    : RangefinderModel(name, {0.05, 40.0, 0.025, 0.001, GAP_US}, scene, clock, truth, run_seed)
{
    (void)WheelSignals::line_of_pin(pin, _line);
    _has_stop = WheelSignals::line_of_pin(stop_pin, _stop_line);
}

PulseWidthRangeModel::~PulseWidthRangeModel()
{
    // The pending callback captures this, so it must not outlive the model.
    if (_event != 0) {
        HK_HostKernel::cancel_event(_event);
    }
}

void PulseWidthRangeModel::start(uint64_t at_us)
{
    stm32::PadHardware::drive_input(_line, 0);
    _event = HK_HostKernel::schedule_event(at_us + GAP_US, "pulse rangefinder", [this] { rise(); });
}

bool PulseWidthRangeModel::powered() const
{
    // Without a resolved stop line the device counts as powered.
    return !_has_stop || stm32::PadHardware::wire_level(_stop_line) != 0;
}

void PulseWidthRangeModel::rise()
{
    // This event has fired, so its id must not be cancelled later.
    _event = 0;
    const uint64_t t = HK_HostKernel::now_us();
    const Sample s = sample(t);
    if (stopped() || !powered() || s.kind == Kind::NO_TARGET) {
        // Trying again each gap lets the pulses resume by themselves once power or the target
        // returns.
        _event = HK_HostKernel::schedule_event(t + GAP_US, "pulse rangefinder", [this] { rise(); });
        return;
    }
    double us = FAR_US;
    if (s.kind == Kind::VALID || s.kind == Kind::NEAR) {
        // 2.5 m gives a 2500 µs pulse. The lower limit of 1 µs keeps the fall later than the rise
        // even at range 0.
        us = std::round(s.range_m * 1000.0);
        us = us < 1.0 ? 1.0 : us > double(FAR_US) ? double(FAR_US) : us;
    }
    stm32::PadHardware::drive_input(_line, 1);
    _event =
        HK_HostKernel::schedule_event(t + uint64_t(us), "pulse rangefinder", [this] { fall(); });
}

void PulseWidthRangeModel::fall()
{
    stm32::PadHardware::drive_input(_line, 0);
    _event = HK_HostKernel::schedule_event(HK_HostKernel::now_us() + GAP_US, "pulse rangefinder",
                                           [this] { rise(); });
}

} // namespace sim
