#include "sim/FrameDefaults.hpp"

#include "sim/world/OutputAssignment.hpp"

#include <set>
#include <sstream>

namespace sim {

namespace {

// Every function a frame's wiring may carry.
constexpr OutputFunction WIRED[] = {
    OutputFunction::STEERING,      OutputFunction::MOTOR1,         OutputFunction::MOTOR2,
    OutputFunction::MOTOR3,        OutputFunction::MOTOR4,         OutputFunction::THROTTLE,
    OutputFunction::THROTTLE_LEFT, OutputFunction::THROTTLE_RIGHT, OutputFunction::MAINSAIL,
};

// The firmware's own defaults: output 1 steering, output 3 throttle,
// FRAME_CLASS 1 (rover), FRAME_TYPE 0.
constexpr int16_t FIRMWARE_FUNCTION[] = {26, 0, 70, 0};
constexpr int FRAME_CLASS_ROVER = 1, FRAME_CLASS_BOAT = 2, FRAME_CLASS_BALANCEBOT = 3;
constexpr int FRAME_TYPE_OMNI_X = 2;

// The simulated balance bot's tuning. Its body falls with a time constant
// of sqrt(0.3 m / g) = 0.17 s, so catching a lean takes a throttle step of
// tens of percent within a tenth of a second: the throttle slew limit (a
// rover's 100 %/s) is off. The loop from the lean to the wheels' push has
// about 40 ms of lag (sensor filters, output period, tyre); with the lean
// gain of 2.2 (P plus the pitch feed-forward) the pendulum's restoring
// term is 20 m/s^2 x 2.2 / 0.3 m = 147 /s^2, and a lag of 40 ms takes
// 147 x 0.04 = 5.9 /s of damping away, more than D 0.03 gives
// (20 x 0.03 / 0.3 = 2 /s): D 0.1 gives 6.7 /s.
//
// Holding a lean phi takes an axle acceleration of g tan(phi), and the
// motors give acceleration only while their speed command climbs: the
// throttle must ramp at g tan(phi) / 8 m/s per second, and only the
// integrator ramps it, at I x (demand - lean). A steady lean therefore
// overshoots its demand: demand = phi - (g / (I x 8 m/s)) tan(phi). With
// the firmware's I 1.5 the bracket is 0.82: every lean is 5.5 times its
// demand, and no lean at all answers a demand above 3.2 deg, so the bot
// falls at full stick. I 4 gives 0.31 (a demand of 1.8 deg is held at
// 2.6 deg, BAL_PITCH_MAX's 10 deg at 14.6 deg); much more destabilises
// the balance (I 6 falls when let go). The lean demand's filter (0.3 Hz)
// spreads a stick step over half a second: to lean forward the wheels
// must first roll back, and a full step kicks them back harder than the
// bot can recover from.
constexpr const char *BALANCEBOT_TUNING =
    "MOT_SLEWRATE 0\nATC_BAL_D 0.1\nATC_BAL_I 4\nATC_BAL_FLTT 0.3\n";

// The parameter name a defaults line starts with ("" for none).
std::string name_of(const std::string &line)
{
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') {
        return "";
    }
    const size_t end = line.find_first_of(" \t,", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

std::string frame_param_defaults(Frame frame)
{
    const OutputAssignment wiring = OutputAssignment::defaults_for(frame);
    int16_t functions[4] = {0, 0, 0, 0};
    for (OutputFunction f : WIRED) {
        const int8_t ch = wiring.channel(f);
        if (ch >= 0 && ch < 4) {
            functions[ch] = int16_t(f);
        }
    }
    std::string text;
    for (unsigned ch = 0; ch < 4; ch++) {
        if (functions[ch] != FIRMWARE_FUNCTION[ch]) {
            text += "SERVO" + std::to_string(ch + 1) + "_FUNCTION " +
                    std::to_string(functions[ch]) + "\n";
        }
    }
    int frame_class = FRAME_CLASS_ROVER;
    if (frame == Frame::BOAT || frame == Frame::SAILBOAT) {
        frame_class = FRAME_CLASS_BOAT;
    } else if (frame == Frame::BALANCEBOT) {
        frame_class = FRAME_CLASS_BALANCEBOT;
    }
    if (frame_class != FRAME_CLASS_ROVER) {
        text += "FRAME_CLASS " + std::to_string(frame_class) + "\n";
    }
    if (frame == Frame::OMNI) {
        text += "FRAME_TYPE " + std::to_string(FRAME_TYPE_OMNI_X) + "\n";
    }
    if (frame == Frame::BALANCEBOT) {
        text += BALANCEBOT_TUNING;
    }
    return text;
}

std::string merge_param_defaults(const std::string &below, const std::string &above)
{
    std::set<std::string> named;
    std::istringstream upper(above);
    for (std::string line; std::getline(upper, line);) {
        const std::string name = name_of(line);
        if (!name.empty()) {
            named.insert(name);
        }
    }
    std::string text;
    std::istringstream lower(below);
    for (std::string line; std::getline(lower, line);) {
        if (named.count(name_of(line)) == 0) {
            text += line + "\n";
        }
    }
    return text + above;
}

} // namespace sim
