/*
 * Couples the pack to the board's analog inputs through an event that reschedules itself. Each
 * event applies the faults due, then refresh gathers the currents, steps the pack and writes both
 * pins, so a fault acts on the same millisecond's voltages.
 */
#include "sim/devices/battery/PowerModule.hpp"

namespace sim {

PowerModule::PowerModule(VirtualClockPort &clock, AnalogPins &pins, BatteryPack &pack)
    : _clock(clock), _pins(pins), _pack(pack)
{
    // A step of zero length puts valid voltages on the pins before start() and consumes no charge.
    refresh(0.0);
}

bool PowerModule::start()
{
    return _clock.schedule_at_us(_clock.now_us() + PERIOD_US, &PowerModule::on_event, this);
}

void PowerModule::refresh(double dt_s)
{
    if (_world != nullptr) {
        _motor_a.store(_world->truth().motor_current_a);
    }
    _pack.step(total_current_a(), dt_s);
    (void)_pins.set_voltage(10, _pack.terminal_voltage() / VOLT_DIVIDER);
    (void)_pins.set_voltage(15, AMP_OFFSET_V + _pack.current_a() / AMPS_PER_VOLT);
}

bool PowerModule::add_fault(const DeviceFault &fault)
{
    if (fault.device != "battery") {
        return false;
    }
    _faults.push_back(Pending{fault, false});
    return true;
}

void PowerModule::apply_faults(uint64_t now_us)
{
    if (_faults.empty()) {
        return;
    }
    // Overlapping faults of one kind add up. The totals are rebuilt from zero each time, so a
    // fault that has ended drops out.
    double offset_v = 0.0, sag_ohm = 0.0;
    bool disconnected = false;
    for (Pending &p : _faults) {
        const DeviceFault &f = p.fault;
        switch (f.kind) {
        case DeviceFault::Kind::OFFSET:
            offset_v += f.active_at(now_us) ? f.factor : 0.0;
            break;
        case DeviceFault::Kind::SAG:
            sag_ohm += f.active_at(now_us) ? f.factor : 0.0;
            break;
        case DeviceFault::Kind::DISCONNECT:
            disconnected = disconnected || f.active_at(now_us);
            break;
        case DeviceFault::Kind::SOC:
            // Fires once; otherwise each refresh would reset the charge and the pack could not
            // drain from the value set.
            if (!p.fired && now_us >= f.start_us) {
                p.fired = true;
                _pack.set_soc(f.factor);
            }
            break;
        default:
            break;
        }
    }
    _pack.set_voltage_offset(offset_v);
    _pack.set_sag(sag_ohm);
    _pack.set_disconnected(disconnected);
}

void PowerModule::on_event(void *context, uint64_t due_us)
{
    PowerModule *self = static_cast<PowerModule *>(context);
    // The next event is counted from due_us, so the period does not drift.
    self->apply_faults(due_us);
    self->refresh(double(PERIOD_US) * 1e-6);
    (void)self->_clock.schedule_at_us(due_us + PERIOD_US, &PowerModule::on_event, self);
}

} // namespace sim
