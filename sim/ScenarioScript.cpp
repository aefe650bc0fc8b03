/*
 * Reads a timed scenario from text and plays it into the simulation. ScenarioScript checks every
 * line and fills two lists, events sorted by time and device faults, and a bad line empties both.
 * ScriptRunner then follows the ground truth: each record() call applies the events that have come
 * due to the world, pads, analog pins or arm handler, then passes the truth on. It also stands
 * between the board and the reader of the servo pulses, so that a script can override single
 * channels.
 */
#include "sim/ScenarioScript.hpp"

#include "platform/stm32/host/PadHardware.hpp"

#include "sim/board/AnalogPins.hpp"
#include "sim/board/GpioPads.hpp"
#include "sim/board/PadPulseGenerator.hpp"
#include "sim/world/World.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

// Longest script read, bytes: a scenario is a few hundred lines.
constexpr size_t MAX_SCRIPT_BYTES = 256 * 1024;
// Latest time a line may name, s (a day of simulated time).
constexpr double MAX_TIME_S = 86400.0;

// Accepts the text only if all of it is one finite number: "12x", "nan" and "inf" fail, as do
// values out of a double's range. out may be written even on failure.
bool to_double(const std::string &text, double &out)
{
    // strtod on an empty string stops at the terminator, which the test below would take for a
    // complete number.
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    out = strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(out);
}

// Requires the three numbers to be the last words of the line, so extra words fail. The size is
// tested first, which keeps the indexing in range.
bool to_vec3(const std::vector<std::string> &w, size_t first, Vec3 &v)
{
    return w.size() == first + 3 && to_double(w[first], v.x) && to_double(w[first + 1], v.y) &&
           to_double(w[first + 2], v.z);
}

// Names match exactly, in lower case; sensor is left alone when none does.
bool to_sensor(const std::string &name, SimSensor &sensor)
{
    static const struct {
        const char *name;
        SimSensor sensor;
    } SENSORS[] = {{"imu", SimSensor::IMU},
                   {"compass", SimSensor::COMPASS},
                   {"baro", SimSensor::BARO},
                   {"airspeed", SimSensor::AIRSPEED},
                   {"gps", SimSensor::GPS}};
    for (const auto &s : SENSORS) {
        if (name == s.name) {
            sensor = s.sensor;
            return true;
        }
    }
    return false;
}

} // namespace

// A file that cannot be read or is too large fails before parse() runs, so the lists from an
// earlier load stay as they were.
bool ScenarioScript::load(const std::string &path, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string text;
    // The one byte beyond the limit tells a file of exactly 256 KiB, which is accepted, from a
    // larger one.
    text.resize(MAX_SCRIPT_BYTES + 1);
    in.read(&text[0], std::streamsize(text.size()));
    // A shorter file ends the read early, and gcount() gives the bytes that really arrived.
    text.resize(size_t(in.gcount()));
    if (text.size() > MAX_SCRIPT_BYTES) {
        error = path + " is larger than 256 KiB";
        return false;
    }
    return parse(text, error);
}

// Replaces any earlier script, all or nothing: the first bad line stops parsing and leaves both
// lists empty. Blank and comment lines count towards the line number in the error.
bool ScenarioScript::parse(const std::string &text, std::string &error)
{
    _events.clear();
    _faults.clear();
    std::istringstream lines(text);
    std::string line;
    for (unsigned n = 1; std::getline(lines, line); n++) {
        std::string why;
        if (!parse_line(line, why)) {
            error = "line " + std::to_string(n) + ": " + why;
            _events.clear();
            _faults.clear();
            return false;
        }
    }
    // Lines may come in any time order, but record() needs them ascending. The stable sort keeps
    // events of the same time in script order.
    std::stable_sort(_events.begin(), _events.end(),
                     [](const ScriptEvent &a, const ScriptEvent &b) { return a.at_us < b.at_us; });
    return true;
}

// Splits the line at white space into time, command and arguments, and adds at most one event or
// fault. Each command tests its word count before it reads the words, and its ranges before it
// narrows the numbers to smaller types.
bool ScenarioScript::parse_line(const std::string &line, std::string &error)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) {
        w.push_back(word);
    }
    // Only a '#' at the start of a line makes a comment; one after a command counts as an extra
    // argument and fails the line.
    if (w.empty() || w[0][0] == '#') {
        return true;
    }
    double t_s = 0.0;
    if (!to_double(w[0], t_s) || t_s < 0.0 || t_s > MAX_TIME_S) {
        error = "bad time '" + w[0] + "' (seconds, 0 to 86400)";
        return false;
    }
    if (w.size() < 2) {
        error = "no command after the time";
        return false;
    }
    ScriptEvent e;
    // Rounding absorbs the small error of the decimal fraction: 1.5 s becomes 1500000 us. A whole
    // day is 8.64e10 us, which needs more than 32 bits.
    e.at_us = uint64_t(std::llround(t_s * 1e6));
    const std::string &cmd = w[1];
    if (cmd == "servo") {
        double pin = 0.0, pwm = 0.0;
        if (w.size() != 4 || !to_double(w[2], pin) || !to_double(w[3], pwm) || pin < 1.0 ||
            pin > double(ActuatorInput::NUM_CHANNELS) || pin != std::floor(pin) || pwm < 0.0 ||
            pwm > 3000.0 || pwm != std::floor(pwm)) {
            error = "servo needs a pin 1..16 and a pulse width 0..3000 us";
            return false;
        }
        e.kind = ScriptEvent::Kind::SERVO;
        // Pins count from 1 in the script and channels from 0, so pin 3 is channel 2. A pulse
        // width of 0 ends the hold.
        e.channel = uint8_t(pin - 1.0);
        e.pulse_us = uint16_t(pwm);
    } else if (cmd == "arm" || cmd == "disarm") {
        if (w.size() != 2) {
            error = cmd + " takes no arguments";
            return false;
        }
        e.kind = cmd == "arm" ? ScriptEvent::Kind::ARM : ScriptEvent::Kind::DISARM;
    } else if (cmd == "gps_jump" || cmd == "compass_interference") {
        // Both commands take three signed components and differ in the limit and the unit. apply()
        // discards the setters' results, so a value out of range has to be reported here.
        const bool jump = cmd == "gps_jump";
        const double limit = jump ? World::MAX_GPS_JUMP_M : World::MAX_INTERFERENCE_GAUSS;
        if (!to_vec3(w, 2, e.vector) || std::fabs(e.vector.x) > limit ||
            std::fabs(e.vector.y) > limit || std::fabs(e.vector.z) > limit) {
            error = cmd + (jump ? " needs N E D metres" : " needs X Y Z gauss") + " within " +
                    std::to_string(int(limit));
            return false;
        }
        e.kind = jump ? ScriptEvent::Kind::GPS_JUMP : ScriptEvent::Kind::COMPASS_INTERFERENCE;
    } else if (cmd == "sensor_failed") {
        // The last word must be exactly "0" or "1"; "1.0" is refused.
        if (w.size() != 4 || !to_sensor(w[2], e.sensor) || (w[3] != "0" && w[3] != "1")) {
            error = "sensor_failed needs imu, compass, baro or gps and 0 or 1";
            return false;
        }
        e.kind = ScriptEvent::Kind::SENSOR_FAILED;
        e.failed = w[3] == "1";
    } else if (cmd == "depth" || cmd == "box" || cmd == "wall") {
        // Scene surfaces: sizes and heights not negative, all within reach.
        const size_t n = cmd == "depth" ? 1 : 5;
        // A wrong word count skips the loop, which keeps w[2 + i] in range.
        bool ok = w.size() == 2 + n;
        for (size_t i = 0; ok && i < n; i++) {
            ok = to_double(w[2 + i], e.scene[i]) && std::fabs(e.scene[i]) <= 100000.0;
        }
        // Positions may be negative: "box 10 -5 2 3 1" passes, as only the last three numbers must
        // be above 0. For a wall only the height is tested.
        ok = ok && (cmd == "depth" ? e.scene[0] >= 0.0
                    : cmd == "box" ? e.scene[2] > 0.0 && e.scene[3] > 0.0 && e.scene[4] > 0.0
                                   : e.scene[4] > 0.0);
        if (!ok) {
            error = cmd == "depth" ? "depth needs D metres (0 or more)"
                    : cmd == "box" ? "box needs N E SIZE_N SIZE_E HEIGHT metres (sizes above 0)"
                                   : "wall needs N1 E1 N2 E2 HEIGHT metres (height above 0)";
            return false;
        }
        e.kind = cmd == "depth" ? ScriptEvent::Kind::DEPTH
                 : cmd == "box" ? ScriptEvent::Kind::BOX
                                : ScriptEvent::Kind::WALL;
    } else if (cmd == "wind") {
        // Without SIGMA the loop reads two numbers and leaves wind[2] as ScriptEvent set it up.
        bool ok = w.size() == 4 || w.size() == 5;
        for (size_t i = 0; ok && i + 2 < w.size(); i++) {
            ok = to_double(w[2 + i], e.wind[i]);
        }
        ok = ok && e.wind[0] >= 0.0 && e.wind[0] <= 60.0 && e.wind[1] >= 0.0 &&
             e.wind[1] <= 360.0 && e.wind[2] >= 0.0 && e.wind[2] <= 30.0;
        if (!ok) {
            error = "wind needs SPEED (m/s, 0..60) FROM (deg, 0..360) and optionally SIGMA "
                    "(m/s, 0..30)";
            return false;
        }
        e.kind = ScriptEvent::Kind::WIND;
    } else if (cmd == "push") {
        // The sign is kept, so a push can act either way.
        if (w.size() != 3 || !to_double(w[2], e.push_m_s) ||
            std::fabs(e.push_m_s) > World::MAX_PUSH_M_S) {
            error = "push needs SPEED (m/s, -20..20)";
            return false;
        }
        e.kind = ScriptEvent::Kind::PUSH;
    } else if (cmd == "pin") {
        double n = 0.0;
        const char *const drives[] = {"low", "high", "release"};
        int drive = -1;
        // The index becomes the drive code: 0 low, 1 high, 2 release. An unknown word leaves -1,
        // which fails below.
        for (int i = 0; i < 3 && w.size() == 4; i++) {
            drive = w[3] == drives[i] ? i : drive;
        }
        stm32::ioline_t line = 0;
        // The whole-number and size tests come before gpio_pad_line(), so that the conversion to
        // int is in range. That call also fills in the pad's line.
        if (w.size() != 4 || !to_double(w[2], n) || n != std::floor(n) || drive < 0 ||
            std::fabs(n) > 1000.0 || !gpio_pad_line(int(n), line)) {
            error = "pin needs a GPIO 50..58 and low, high or release";
            return false;
        }
        e.kind = ScriptEvent::Kind::PIN;
        e.line = uint32_t(line);
        e.drive = uint8_t(drive);
    } else if (cmd == "pwm") {
        double n = 0.0, us = 0.0;
        stm32::ioline_t line = 0;
        // "off" is stored as a pulse width of 0, which apply() takes as the order to stop. A
        // number must therefore be at least 1.
        const bool off = w.size() == 4 && w[3] == "off";
        if (w.size() != 4 || !to_double(w[2], n) || n != std::floor(n) || std::fabs(n) > 1000.0 ||
            !gpio_pad_line(int(n), line) ||
            (!off && (!to_double(w[3], us) || us != std::floor(us) || us < 1.0 ||
                      us >= double(PadPulseGenerator::PERIOD_US)))) {
            error = "pwm needs a GPIO 50..58 and a pulse width 1..19999 us or off";
            return false;
        }
        e.kind = ScriptEvent::Kind::PWM;
        // Here the channel is the pad's offset from the first GPIO pad, and selects its pulse
        // generator in apply().
        e.channel = uint8_t(int(n) - FIRST_GPIO_PAD);
        e.line = uint32_t(line);
        e.pulse_us = off ? 0 : uint16_t(us);
    } else if (cmd == "analog") {
        double ch = 0.0, volts = 0.0;
        // Comparing the double directly with the four channels also rules out fractions.
        if (w.size() != 4 || !to_double(w[2], ch) ||
            (ch != 10.0 && ch != 11.0 && ch != 12.0 && ch != 15.0) || !to_double(w[3], volts) ||
            volts < 0.0 || volts > 3.3) {
            error = "analog needs a channel 10, 11, 12 or 15 and 0..3.3 volts";
            return false;
        }
        e.kind = ScriptEvent::Kind::ANALOG;
        e.channel = uint8_t(ch);
        e.volts = volts;
    } else if (cmd == "turntable") {
        if (w.size() == 3 && w[2] == "off") {
            e.turntable_off = true;
        } else if (w.size() >= 3 && w[2] == "rock") {
            // ROLL_RATE PITCH_RATE (deg/s) PERIOD (s) in turntable[0..2]
            bool ok = w.size() == 6;
            for (size_t i = 0; ok && i < 3; i++) {
                ok = to_double(w[3 + i], e.turntable[i]);
            }
            // A sinusoidal rate with peak R and period P swings the angle by R * P / (2 pi) each
            // way. 90 deg/s over 3 s gives 43 deg and passes; over 4 s it gives 57 deg and fails.
            if (!ok || !(e.turntable[2] > 0.0) ||
                std::fabs(e.turntable[0]) * e.turntable[2] > 45.0 * 2.0 * M_PI ||
                std::fabs(e.turntable[1]) * e.turntable[2] > 45.0 * 2.0 * M_PI) {
                error = "turntable rock needs ROLL_RATE PITCH_RATE (deg/s) and PERIOD (s, above "
                        "0), swinging each angle by 45 deg at most";
                return false;
            }
            e.turntable_rock = true;
        } else {
            // The two optional rates come as a pair, so a line with only one of them is refused.
            bool ok = w.size() == 5 || w.size() == 7;
            for (size_t i = 0; ok && i + 2 < w.size(); i++) {
                // The first two numbers are angles, the rest are rates, hence the two limits.
                ok = to_double(w[2 + i], e.turntable[i]) &&
                     std::fabs(e.turntable[i]) <= (i < 2 ? 180.0 : 3600.0);
            }
            if (!ok) {
                error = "turntable needs ROLL PITCH (deg, within 180) YAW_RATE and optionally "
                        "ROLL_RATE PITCH_RATE (deg/s, within 3600), or off";
                return false;
            }
        }
        e.kind = ScriptEvent::Kind::TURNTABLE;
    } else if (cmd == "fault") {
        // An '@' would give the fault a second time, as the line's own time is added below.
        if (w.size() < 3 || w.size() > 4 || w[2].find('@') != std::string::npos) {
            error = "fault needs DEVICE:KIND[=ARG] and an optional duration (the line gives the "
                    "time)";
            return false;
        }
        // Builds the text form that parse_device_fault() reads: a fault at 12 for 3 s becomes
        // "DEVICE:KIND@12+3".
        std::string spec = w[2] + "@" + w[0];
        if (w.size() == 4) {
            double d = 0.0;
            if (!to_double(w[3], d) || d <= 0.0) {
                error = "bad fault duration '" + w[3] + "'";
                return false;
            }
            spec += "+" + w[3];
        }
        DeviceFault f;
        std::string why;
        if (!parse_device_fault(spec.c_str(), f, why)) {
            error = why;
            return false;
        }
        // Faults go to their own list and return early, so record() does not apply them.
        _faults.push_back(f);
        return true;
    } else {
        error = "unknown command '" + cmd + "'";
        return false;
    }
    _events.push_back(e);
    return true;
}

ScriptRunner::ScriptRunner(const ScenarioScript &script, const ActuatorInput &board,
                           std::function<void(bool)> set_armed)
    : _script(script), _board(board), _set_armed(std::move(set_armed))
{
}

// Defined here, where PadPulseGenerator is a complete type, as destroying the generators requires.
ScriptRunner::~ScriptRunner() = default;

// A width held by the script takes precedence over the board's output. Zero means not held, so
// "servo 3 1500" fixes channel 2 until "servo 3 0" returns it to the board. The bound is tested
// before the array is read.
uint16_t ScriptRunner::pulse_width_us(uint8_t channel) const
{
    if (channel < NUM_CHANNELS && _held_us[channel] != 0) {
        return _held_us[channel];
    }
    return _board.pulse_width_us(channel);
}

// Carries out one event. If its target (world, analog pins or arm handler) is not set, the event
// has no effect and is not tried again, since record() has already moved past it.
void ScriptRunner::apply(const ScriptEvent &e)
{
    switch (e.kind) {
    case ScriptEvent::Kind::SERVO:
        _held_us[e.channel] = e.pulse_us;
        break;
    case ScriptEvent::Kind::ARM:
    case ScriptEvent::Kind::DISARM:
        if (_set_armed) {
            _set_armed(e.kind == ScriptEvent::Kind::ARM);
        }
        break;
    case ScriptEvent::Kind::GPS_JUMP:
        if (_world != nullptr) {
            (void)_world->set_gps_jump(e.vector);
        }
        break;
    case ScriptEvent::Kind::COMPASS_INTERFERENCE:
        if (_world != nullptr) {
            (void)_world->set_compass_interference(e.vector);
        }
        break;
    case ScriptEvent::Kind::SENSOR_FAILED:
        if (_world != nullptr) {
            _world->set_sensor_failed(e.sensor, e.failed);
        }
        break;
    case ScriptEvent::Kind::TURNTABLE:
        if (_world != nullptr) {
            // The script gives degrees and the world takes radians. When rocking, turntable[2] is
            // a period in seconds and stays unscaled; otherwise it is the yaw rate.
            const double deg = M_PI / 180.0;
            if (e.turntable_off) {
                _world->release_turntable();
            } else if (e.turntable_rock) {
                (void)_world->set_rocking(e.turntable[0] * deg, e.turntable[1] * deg,
                                          e.turntable[2]);
            } else {
                (void)_world->set_turntable(e.turntable[0] * deg, e.turntable[1] * deg,
                                            e.turntable[2] * deg, e.turntable[3] * deg,
                                            e.turntable[4] * deg);
            }
        }
        break;
    case ScriptEvent::Kind::DEPTH:
    case ScriptEvent::Kind::BOX:
    case ScriptEvent::Kind::WALL:
        if (_world != nullptr) {
            apply_scene(e, _world->scene());
        }
        break;
    case ScriptEvent::Kind::WIND:
        if (_world != nullptr) {
            // Changes a copy of the present configuration, so that the settings other than wind
            // are kept.
            EnvironmentConfig env = _world->environment().config();
            env.wind_speed_m_s = e.wind[0];
            env.wind_from_deg = e.wind[1];
            env.gust_sigma_m_s = e.wind[2];
            const char *why = nullptr;
            (void)_world->environment().configure(env, why); // checked when parsed
        }
        break;
    case ScriptEvent::Kind::PUSH:
        if (_world != nullptr) {
            (void)_world->push(e.push_m_s); // checked when parsed
        }
        break;
    case ScriptEvent::Kind::PIN:
        // The physics step is a kernel event: an edge may run its callback.
        if (e.drive == 2) {
            stm32::PadHardware::release_input(stm32::ioline_t(e.line));
        } else {
            stm32::PadHardware::drive_input(stm32::ioline_t(e.line), e.drive);
        }
        break;
    case ScriptEvent::Kind::PWM: {
        // Each pad gets its generator at its first pwm event and keeps it after a stop, ready for
        // a later start.
        std::unique_ptr<PadPulseGenerator> &g = _pulses[e.channel];
        if (!g) {
            g.reset(new PadPulseGenerator(stm32::ioline_t(e.line)));
        }
        if (e.pulse_us == 0) {
            g->stop();
        } else {
            (void)g->start(e.pulse_us);
        }
        break;
    }
    case ScriptEvent::Kind::ANALOG:
        if (_analog != nullptr) {
            (void)_analog->set_voltage(e.channel, e.volts);
        }
        break;
    }
}

// The numbers keep the order of the script line: N E SIZE_N SIZE_E HEIGHT for a box, N1 E1 N2 E2
// HEIGHT for a wall. apply() passes only the three scene kinds, so the last branch is a wall.
void ScriptRunner::apply_scene(const ScriptEvent &e, Scene &scene)
{
    const double *v = e.scene;
    if (e.kind == ScriptEvent::Kind::DEPTH) {
        scene.set_depth(v[0]);
    } else if (e.kind == ScriptEvent::Kind::BOX) {
        scene.add_box({v[0], v[1], v[2], v[3], v[4]});
    } else {
        scene.add_wall({v[0], v[1], v[2], v[3], v[4]});
    }
}

// Drives the script from the simulation's clock. An event takes effect at the first sample at or
// after its time: one at 1500000 us waits through a sample at 1499000 and runs at 1501000.
void ScriptRunner::record(const GroundTruth &truth)
{
    const std::vector<ScriptEvent> &events = _script.events();
    // Several events may fall due in one call. The loop stops at the first later one, which is
    // correct only because parse() sorted them.
    while (_next_event < events.size() && events[_next_event].at_us <= truth.time_us) {
        apply(events[_next_event++]);
    }
    // The next recorder in the chain is optional, and is called after the due events have been
    // applied.
    if (_next != nullptr) {
        _next->record(truth);
    }
}

} // namespace sim
