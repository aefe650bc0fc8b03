/*
 * Lays per-channel pulse overrides over another source of output readings, and looks up values in
 * parameter text. drive() and release() write the override array; pulse_width_us() and
 * motor_duty() consult it and turn to the pins when a channel has no override. The two static
 * lookups use none of that state: they walk the text line by line and let later matches replace
 * earlier ones.
 */
#include "sim/devices/can/CanActuators.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

CanActuators::CanActuators(const ActuatorInput &pins) : _pins(pins)
{
    // Unclaimed is -1 rather than 0, because 0 is a valid override: a stopped peer.
    for (std::atomic<int32_t> &p : _pulse_us) {
        p.store(-1);
    }
}

void CanActuators::drive(uint8_t channel, uint16_t pulse_us)
{
    if (channel < NUM_CHANNELS) {
        _pulse_us[channel].store(pulse_us);
    }
}

void CanActuators::release(uint8_t channel)
{
    if (channel < NUM_CHANNELS) {
        _pulse_us[channel].store(-1);
    }
}

bool CanActuators::driven(uint8_t channel) const
{
    return channel < NUM_CHANNELS && _pulse_us[channel].load() >= 0;
}

uint16_t CanActuators::pulse_width_us(uint8_t channel) const
{
    if (channel >= NUM_CHANNELS) {
        return 0;
    }
    // Loaded once, so the value tested is the value returned. With a second load, a release() in
    // between could turn -1 into 65535.
    const int32_t p = _pulse_us[channel].load();
    return p >= 0 ? uint16_t(p) : _pins.pulse_width_us(channel);
}

bool CanActuators::motor_duty(uint8_t channel, double &duty) const
{
    if (driven(channel)) {
        return false;
    }
    return _pins.motor_duty(channel, duty);
}

int CanActuators::pad_level(uint8_t gpio) const
{
    return _pins.pad_level(gpio);
}

int CanActuators::output_of_function(const std::string &params, int function)
{
    int found = -1;
    size_t pos = 0;
    while (pos < params.size()) {
        size_t end = params.find('\n', pos);
        if (end == std::string::npos) {
            end = params.size();
        }
        const std::string line = params.substr(pos, end - pos);
        pos = end + 1;
        unsigned n = 0;
        char value[32] = {};
        // The width 31 leaves room for the terminator in value. "SERVO3_FUNCTION 70" gives n = 3
        // and so output 2.
        if (sscanf(line.c_str(), " SERVO%u_FUNCTION %31s", &n, value) == 2 && n >= 1 &&
            n <= NUM_CHANNELS) {
            const int f = atoi(value);
            if (f == function) {
                found = int(n) - 1;
            } else if (found == int(n) - 1) {
                found = -1; // a later line moved the function off this output
            }
        }
    }
    return found;
}

double CanActuators::param_value(const std::string &params, const char *name, double fallback)
{
    double found = fallback;
    const size_t name_len = strlen(name);
    size_t pos = 0;
    while (pos < params.size()) {
        size_t end = params.find('\n', pos);
        if (end == std::string::npos) {
            end = params.size();
        }
        const std::string line = params.substr(pos, end - pos);
        pos = end + 1;
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, name_len, name) != 0) {
            continue;
        }
        const size_t after = start + name_len;
        if (after >= line.size() ||
            (line[after] != ' ' && line[after] != '\t' && line[after] != ',')) {
            continue; // a longer name sharing the prefix
        }
        char *stop = nullptr;
        const char *text = line.c_str() + after + 1;
        const double v = strtod(text, &stop);
        // stop equal to text means strtod found no number; the value from an earlier line, or the
        // fallback, then stands.
        if (stop != text) {
            found = v;
        }
    }
    return found;
}

} // namespace sim
