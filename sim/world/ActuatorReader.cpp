/*
 * Turns one output's pin state into a normalised command. esc() tries brushed() first and goes on
 * to pulse() and two_way() when that finds no motor duty; servo() and winch() start at pulse(),
 * which looks up the channel and checks the width. No state is kept between calls, so holding a
 * position is left to the caller, who passes the previous value in as last.
 */
#include "sim/world/ActuatorReader.hpp"

#include <algorithm>
#include <cassert>

namespace sim {

namespace {

PulseCalibration esc_default()
{
    PulseCalibration c;
    c.deadband_us = ActuatorReader::ESC_DEADBAND_US;
    return c;
}

} // namespace

ActuatorReader::ActuatorReader(const OutputAssignment &wiring, const PulseCalibration &servo,
                               const PulseCalibration &esc)
    : _wiring(wiring), _servo(servo), _esc(esc)
{
    assert(servo.min_us < servo.trim_us && servo.trim_us < servo.max_us);
    assert(esc.min_us < esc.trim_us && esc.trim_us < esc.max_us);
}

ActuatorReader::ActuatorReader(const OutputAssignment &wiring)
    : ActuatorReader(wiring, PulseCalibration{}, esc_default())
{
}

bool ActuatorReader::pulse(const ActuatorInput &in, OutputFunction function, uint16_t &us) const
{
    const int8_t ch = _wiring.channel(function);
    if (ch < 0) {
        return false;
    }
    us = in.pulse_width_us(uint8_t(ch));
    return us >= VALID_MIN_US && us <= VALID_MAX_US;
}

double ActuatorReader::two_way(const PulseCalibration &cal, uint16_t us)
{
    const int offset = int(us) - int(cal.trim_us);
    if (offset <= int(cal.deadband_us) && offset >= -int(cal.deadband_us)) {
        return 0.0;
    }
    // Each side is scaled by its own span, so an off-centre trim still reaches both ends; the
    // constructor's assertion keeps both divisors above zero. With 1100/1500/1900, a 1300 µs pulse
    // gives -200 / 400 = -0.5.
    const double value = offset > 0 ? double(offset) / double(cal.max_us - cal.trim_us)
                                    : double(offset) / double(cal.trim_us - cal.min_us);
    // Accepted pulses can lie beyond the calibration: 2200 µs gives 700 / 400 = 1.75 and is cut to
    // 1.
    return std::clamp(value, -1.0, 1.0);
}

bool ActuatorReader::brushed(const ActuatorInput &in, OutputFunction function, double &value) const
{
    const int8_t ch = _wiring.channel(function);
    double duty = 0.0;
    // On false, value is left untouched and esc() reads the pin as a pulse instead.
    if (ch < 0 || !in.motor_duty(uint8_t(ch), duty)) {
        return false;
    }
    duty = std::clamp(duty, 0.0, 1.0);
    const int16_t dir_gpio = OutputAssignment::direction_gpio(function);
    const int level = dir_gpio < 0 ? -1 : in.pad_level(uint8_t(dir_gpio));
    // A negative level, which also stands for a function without a direction pad, selects the
    // bipolar reading below.
    if (level >= 0) {
        value = level != 0 ? -duty : duty;
        return true;
    }
    value = 2.0 * duty - 1.0;
    // With the default ESC calibration this is 5 / 400 = 0.0125, so duties from 0.49375 to 0.50625
    // read as standing still.
    const double deadband = double(_esc.deadband_us) / double(_esc.max_us - _esc.trim_us);
    if (value <= deadband && value >= -deadband) {
        value = 0.0;
    }
    return true;
}

double ActuatorReader::esc(const ActuatorInput &in, OutputFunction function) const
{
    double value = 0.0;
    if (brushed(in, function, value)) {
        return value;
    }
    uint16_t us;
    return pulse(in, function, us) ? two_way(_esc, us) : 0.0;
}

double ActuatorReader::servo(const ActuatorInput &in, OutputFunction function, double last) const
{
    uint16_t us;
    return pulse(in, function, us) ? two_way(_servo, us) : last;
}

double ActuatorReader::winch(const ActuatorInput &in, OutputFunction function, double last) const
{
    uint16_t us;
    if (!pulse(in, function, us)) {
        return last;
    }
    // Trim and dead band play no part here: the travel is linear from min to max, so 1300 µs on
    // 1100..1900 gives 0.25.
    const double value =
        double(int(us) - int(_servo.min_us)) / double(_servo.max_us - _servo.min_us);
    return std::clamp(value, 0.0, 1.0);
}

} // namespace sim
