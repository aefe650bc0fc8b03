/*
 * Turns simulated distance samples into a voltage on an analog pin. start() begins a chain of
 * events in which schedule() calls refresh() and then books the next one a period later. refresh()
 * maps the sample's kind to a distance, and volts_for() maps that to the pin's voltage.
 */
#include "sim/devices/rangefinder/AnalogRangeModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

#include <algorithm>

namespace sim {

namespace {
RangefinderModel::Spec spec_of(AnalogRangeModel::Transfer t)
{
    if (t == AnalogRangeModel::Transfer::HYPERBOLIC) {
        return {0.3, 3.0, 0.01, 0.0, 10000};
    }
    if (t == AnalogRangeModel::Transfer::INVERTED) {
        return {0.2, 3.0, 0.01, 0.0, 10000};
    }
    return {0.2, 7.0, 0.01, 0.0, 10000};
}
} // namespace

AnalogRangeModel::AnalogRangeModel(const char *name, Transfer transfer, uint8_t channel,
                                   AnalogPins &pins, const Scene &scene,
                                   const VirtualClockPort &clock, const TruthHistory &truth,
                                   uint64_t run_seed)
    : RangefinderModel(name, spec_of(transfer), scene, clock, truth, run_seed), _transfer(transfer),
      _channel(channel), _pins(pins)
{
}

double AnalogRangeModel::volts_for(double range_m) const
{
    double v = 0.0;
    switch (_transfer) {
    case Transfer::LINEAR:
        v = range_m / 3.0;
        break;
    case Transfer::INVERTED:
        v = 3.0 - range_m;
        break;
    case Transfer::HYPERBOLIC:
        v = 0.4 + 1.0 / range_m;
        break;
    }
    // The limit also matters inside the working range: the hyperbolic curve gives 3.73 V at 0.3 m,
    // so distances under about 0.345 m all read 3.3 V. A range of zero divides to infinity and
    // ends at 3.3 V too.
    return std::min(3.3, std::max(0.0, v));
}

void AnalogRangeModel::start(uint64_t at_us)
{
    schedule(at_us + spec().period_us);
}

void AnalogRangeModel::schedule(uint64_t at_us)
{
    HK_HostKernel::schedule_event(at_us, "analog rangefinder", [this, at_us] {
        refresh(at_us);
        schedule(at_us + spec().period_us);
    });
}

void AnalogRangeModel::refresh(uint64_t t_us)
{
    const Sample s = sample(t_us);
    if (stopped()) {
        (void)_pins.set_voltage(_channel, 0.0);
        return;
    }
    // Any kind other than VALID or NEAR keeps this maximum, which is 2.33 V for the linear
    // transfer at 7 m.
    double d = spec().max_m;
    if (s.kind == Kind::VALID) {
        d = s.range_m;
    } else if (s.kind == Kind::NEAR) {
        d = spec().min_m;
    }
    (void)_pins.set_voltage(_channel, volts_for(d));
}

} // namespace sim
