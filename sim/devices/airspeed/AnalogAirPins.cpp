/*
 * Parses the list of analog sensors and drives their pins with voltages computed from the World's
 * truth. start() sets the pins once and schedules the first clock event; from then on on_event
 * refreshes them and schedules its own successor. The voltage functions are static and depend on
 * nothing but the truth passed in, so they can be used without an instance.
 */
#include "sim/devices/airspeed/AnalogAirPins.hpp"

#include "sim/devices/airspeed/AirflowModel.hpp"
#include "sim/devices/wind/WindVaneTalker.hpp"

#include <cmath>
#include <cstdlib>

namespace sim {

// Handles one item per pass. out is emptied at the start and again on each failure, so a caller
// never sees a partial list; error is written only on failure.
bool parse_analog_air_list(const char *text, std::vector<AnalogAirSensor> &out, std::string &error)
{
    out.clear();
    const std::string list = text;
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        // After the last comma, comma is npos and the length becomes huge; substr cuts it at the
        // end of the text.
        const std::string item = list.substr(start, comma - start);
        AnalogAirSensor s;
        const size_t at = item.find('@');
        const std::string kind = item.substr(0, at);
        // An item without '@' has its whole text as kind and an empty pin, so "pitot" alone passes
        // the kind check and is refused by the pin check.
        const std::string pin = at == std::string::npos ? std::string() : item.substr(at + 1);
        static const struct {
            const char *name;
            AnalogAirSensor::Kind kind;
        } KINDS[] = {{"pitot", AnalogAirSensor::Kind::PITOT},
                     {"vane", AnalogAirSensor::Kind::VANE},
                     {"hotwire", AnalogAirSensor::Kind::HOTWIRE},
                     {"hwtemp", AnalogAirSensor::Kind::HOTWIRE_TEMP}};
        bool known = false;
        for (const auto &k : KINDS) {
            if (kind == k.name) {
                s.kind = k.kind;
                known = true;
            }
        }
        if (!known) {
            error = "bad value for --analog: '" + item +
                    "' (pitot@PIN, vane@PIN, hotwire@PIN or hwtemp@PIN)";
            out.clear();
            return false;
        }
        // Comparing text instead of a number refuses forms such as "011", and leaves atoi nothing
        // but digits to convert.
        if (pin != "11" && pin != "12") {
            error = "bad value for --analog: '" + item + "' (PIN 11 or 12)";
            out.clear();
            return false;
        }
        s.pin = uint8_t(atoi(pin.c_str()));
        for (const AnalogAirSensor &o : out) {
            if (o.pin == s.pin) {
                error = "bad value for --analog: pin " + pin + " given twice";
                out.clear();
                return false;
            }
        }
        out.push_back(s);
        // A trailing comma leads to one more pass with an empty item, which is refused as an
        // unknown kind; so is an empty list.
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

AnalogAirPins::AnalogAirPins(VirtualClockPort &clock, const TruthHistory &truth, AnalogPins &pins,
                             const std::vector<AnalogAirSensor> &sensors)
    : _clock(clock), _truth(truth), _pins(pins), _sensors(sensors)
{
}

bool AnalogAirPins::start()
{
    if (_sensors.empty()) {
        return true;
    }
    // Sets the voltages at once, as the first event comes only after a full period. With no
    // sensors nothing is scheduled at all.
    refresh(_clock.now_us());
    return _clock.schedule_at_us(_clock.now_us() + PERIOD_US, &AnalogAirPins::on_event, this);
}

double AnalogAirPins::pitot_volts(const GroundTruth &t)
{
    // Still air gives 1.65 V, 819 Pa gives 2.65 V, and flow from behind goes below 1.65 V.
    return PITOT_ZERO_V + airflow_of(t).q_pa / PITOT_PA_PER_V;
}

double AnalogAirPins::vane_volts(const GroundTruth &t)
{
    double angle_deg = 0.0, speed_m_s = 0.0;
    WindVaneTalker::apparent_wind(t, angle_deg, speed_m_s);
    // An angle of 90 degrees gives 0.2 + 0.25 x 2.9 = 0.925 V.
    return VANE_MIN_V + angle_deg / 360.0 * (VANE_MAX_V - VANE_MIN_V);
}

double AnalogAirPins::hotwire_volts(const GroundTruth &t)
{
    double angle_deg = 0.0, speed_m_s = 0.0;
    WindVaneTalker::apparent_wind(t, angle_deg, speed_m_s);
    // At zero speed the second power is 0 and leaves 1.30 V. At HOTWIRE_FIT_M_S it is 1, so 20 °C
    // gives about 1.30 + 1.41 = 2.71 V.
    return HOTWIRE_ZERO_V + std::pow(t.temperature_c, HOTWIRE_TEMP_EXPONENT) *
                                std::pow(speed_m_s / HOTWIRE_FIT_M_S, 1.0 / HOTWIRE_FIT_EXPONENT);
}

double AnalogAirPins::hotwire_temp_volts(const GroundTruth &t)
{
    return TEMP_V_AT_0C + TEMP_V_PER_C * t.temperature_c;
}

double AnalogAirPins::volts(AnalogAirSensor::Kind kind, const GroundTruth &t)
{
    switch (kind) {
    case AnalogAirSensor::Kind::PITOT:
        return pitot_volts(t);
    case AnalogAirSensor::Kind::VANE:
        return vane_volts(t);
    case AnalogAirSensor::Kind::HOTWIRE:
        return hotwire_volts(t);
    case AnalogAirSensor::Kind::HOTWIRE_TEMP:
        return hotwire_temp_volts(t);
    }
    return 0.0;
}

void AnalogAirPins::refresh(uint64_t t_us)
{
    // One truth serves all the pins, so their voltages belong to the same physics step.
    const GroundTruth &t = _truth.at(t_us);
    for (const AnalogAirSensor &s : _sensors) {
        (void)_pins.set_voltage(s.pin, volts(s.kind, t));
    }
}

void AnalogAirPins::on_event(void *context, uint64_t due_us)
{
    AnalogAirPins *self = static_cast<AnalogAirPins *>(context);
    // Works from the due time, not the current time, so the period does not drift if an event is
    // handled late.
    self->refresh(due_us);
    (void)self->_clock.schedule_at_us(due_us + PERIOD_US, &AnalogAirPins::on_event, self);
}

} // namespace sim
