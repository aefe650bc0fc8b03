/*
 * Plays a ping as a chain of kernel events: a long enough trigger pulse schedules echo_start(),
 * which samples the range, raises the echo pad and schedules echo_end(), which lowers it. _busy
 * spans the chain and _event holds the id of its pending step. Pad changes arrive once start() has
 * registered the watch.
 */
#include "sim/devices/rangefinder/HcSr04Model.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/devices/wheelencoder/WheelSignals.hpp"

#include <cmath>

namespace sim {

HcSr04Model::HcSr04Model(const char *name, int echo_pin, int trigger_pin, const Scene &scene,
                         const VirtualClockPort &clock, const TruthHistory &truth,
                         uint64_t run_seed)
    : RangefinderModel(name, {0.02, 4.0, 0.003, 0.001, 60000}, scene, clock, truth, run_seed)
{
    (void)WheelSignals::line_of_pin(echo_pin, _echo);
    (void)WheelSignals::line_of_pin(trigger_pin, _trigger);
}

HcSr04Model::~HcSr04Model()
{
    // The scheduled lambdas capture this, so a pending one must not outlive the object.
    if (_event != 0) {
        HK_HostKernel::cancel_event(_event);
    }
    if (_watching) {
        stm32::PadHardware::unwatch(this);
    }
}

void HcSr04Model::start()
{
    stm32::PadHardware::drive_input(_echo, 0);
    _watching = stm32::PadHardware::watch(this);
}

void HcSr04Model::pad_changed(stm32::ioline_t line, uint8_t level)
{
    if (line != _trigger) {
        return;
    }
    const uint64_t t = HK_HostKernel::now_us();
    if (level != 0) {
        _trigger_rise_us = t;
        return;
    }
    // Width counts from the last rise: a rise at 1000 and a fall at 1010 pass, a fall at 1009 does
    // not.
    if (_busy || t - _trigger_rise_us < TRIGGER_MIN_US || stopped()) {
        return;
    }
    _busy = true;
    _pings++;
    _event =
        HK_HostKernel::schedule_event(t + ECHO_DELAY_US, "hc-sr04 echo", [this] { echo_start(); });
}

void HcSr04Model::echo_start()
{
    const uint64_t t = HK_HostKernel::now_us();
    const Sample s = sample(t);
    if (s.kind == Kind::NO_TARGET) {
        _busy = false; // the module never raises its echo
        _event = 0;
        return;
    }
    double us = NO_ECHO_US;
    if (s.kind == Kind::VALID || s.kind == Kind::NEAR) {
        // 1.5 m gives 150 * 58 = 8700 µs; the floor of 1 µs keeps rise and fall at separate times.
        us = std::round(s.range_m * 100.0 * ECHO_US_PER_CM);
        us = us < 1.0 ? 1.0 : us > double(NO_ECHO_US) ? double(NO_ECHO_US) : us;
    }
    stm32::PadHardware::drive_input(_echo, 1);
    _event =
        HK_HostKernel::schedule_event(t + uint64_t(us), "hc-sr04 echo", [this] { echo_end(); });
}

void HcSr04Model::echo_end()
{
    _event = 0;
    stm32::PadHardware::drive_input(_echo, 0);
    _busy = false;
}

} // namespace sim
