#include "sim/devices/battery/PowerModule.hpp"

namespace sim {

PowerModule::PowerModule(VirtualClockPort &clock, AnalogPins &pins, BatteryPack &pack)
    : _clock(clock), _pins(pins), _pack(pack)
{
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

void PowerModule::on_event(void *context, uint64_t due_us)
{
    PowerModule *self = static_cast<PowerModule *>(context);
    self->refresh(double(PERIOD_US) * 1e-6);
    (void)self->_clock.schedule_at_us(due_us + PERIOD_US, &PowerModule::on_event, self);
}

} // namespace sim
