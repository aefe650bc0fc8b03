/*
 * Plays a scripted target motion. load() reads a file and passes its text to parse(), which sets
 * the start state and link settings and queues the timed commands; state_at() then applies those
 * commands as its clock _t_s reaches them and integrates the position in between. The clock, the
 * queue index _next and the state persist across calls and only move forward, so parse first and
 * ask for times in rising order: an earlier time returns the current state.
 */
#include "sim/world/FollowTargetBody.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

constexpr double DEG_TO_RAD = 3.14159265358979323846 / 180.0;
constexpr double STEP_S = 0.001;

double wrap_360(double deg)
{
    // fmod keeps the sign of its input, so -90 stays -90 and needs the added turn to become 270.
    double d = std::fmod(deg, 360.0);
    return d < 0.0 ? d + 360.0 : d;
}

// A finite number in [lo, hi] from word; false otherwise.
bool number(const std::string &word, double lo, double hi, double &out)
{
    // strtod on an empty word would stop at the terminator with 0 and pass the check below.
    if (word.empty()) {
        return false;
    }
    char *end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    // The whole word must be used up, so "5x" fails. strtod also accepts "inf" and "nan", which
    // isfinite refuses. out is written on success alone.
    if (end == nullptr || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

} // namespace

double FollowTargetBody::State::vn_m_s() const
{
    // Heading runs clockwise from north: 0 is all north, 90 all east. A negative speed moves the
    // target backwards along its heading.
    return speed_m_s * std::cos(heading_deg * DEG_TO_RAD);
}

double FollowTargetBody::State::ve_m_s() const
{
    return speed_m_s * std::sin(heading_deg * DEG_TO_RAD);
}

bool FollowTargetBody::load(const std::string &path, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str(), error);
}

// Lines take effect as they are read, so after a false return the settings and commands of the
// earlier lines remain. Commands are appended to those already queued.
bool FollowTargetBody::parse(const std::string &text, std::string &error)
{
    std::istringstream lines(text);
    std::string line;
    unsigned number_of_line = 0;
    double last_t = 0.0;
    while (std::getline(lines, line)) {
        number_of_line++;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) {
            w.push_back(s);
        }
        // The empty test must come first, since w[0] does not exist on a blank line.
        if (w.empty() || w[0][0] == '#') {
            continue;
        }
        const std::string where = "line " + std::to_string(number_of_line) + ": ";
        double a = 0.0;
        double b = 0.0;
        double c = 0.0;
        // The range test comes before the cast, so the value fits; the floor test refuses
        // fractions such as 1.5.
        if (w[0] == "sysid" && w.size() == 2 && number(w[1], 1.0, 255.0, a) && a == std::floor(a)) {
            _sysid = uint8_t(a);
        } else if (w[0] == "port" && w.size() == 2 && number(w[1], 1.0, 3.0, a) &&
                   a == std::floor(a)) {
            _port = unsigned(a);
        } else if (w[0] == "rate" && w.size() == 2 && number(w[1], 0.2, 50.0, a)) {
            _rate_hz = a;
        } else if (w[0] == "start" && w.size() == 4 && number(w[1], -1e5, 1e5, a) &&
                   number(w[2], -1e5, 1e5, b) && number(w[3], -360.0, 360.0, c)) {
            _state.north_m = a;
            _state.east_m = b;
            _state.heading_deg = wrap_360(c);
        } else if (w[0] == "at" && w.size() >= 3) {
            double t = 0.0;
            if (!number(w[1], 0.0, 1e7, t)) {
                error = where + "bad time '" + w[1] + "'";
                return false;
            }
            // state_at() stops at the first command still in the future, so the queue must be in
            // time order. Equal times are allowed and run in file order.
            if (t < last_t) {
                error = where + "time goes backwards";
                return false;
            }
            last_t = t;
            // a is still 0 here and number() leaves it so on failure, so commands without an
            // argument get the value 0.
            Command cmd{t, Command::Kind::STOP, 0.0};
            const std::string &k = w[2];
            if (k == "speed" && w.size() == 4 && number(w[3], -20.0, 20.0, a)) {
                cmd.kind = Command::Kind::SPEED;
            } else if (k == "heading" && w.size() == 4 && number(w[3], -360.0, 360.0, a)) {
                cmd.kind = Command::Kind::HEADING;
            } else if (k == "turn" && w.size() == 4 && number(w[3], -180.0, 180.0, a)) {
                cmd.kind = Command::Kind::TURN;
            } else if (k == "stop" && w.size() == 3) {
                cmd.kind = Command::Kind::STOP;
            } else if (k == "silent" && w.size() == 3) {
                cmd.kind = Command::Kind::SILENT;
            } else if (k == "talk" && w.size() == 3) {
                cmd.kind = Command::Kind::TALK;
            } else {
                error = where + "bad command '" + line + "'";
                return false;
            }
            cmd.value = a;
            _commands.push_back(cmd);
        } else {
            error = where + "bad line '" + line + "'";
            return false;
        }
    }
    return true;
}

void FollowTargetBody::apply(const Command &c)
{
    switch (c.kind) {
    case Command::Kind::SPEED:
        _state.speed_m_s = c.value;
        break;
    case Command::Kind::HEADING:
        _state.heading_deg = wrap_360(c.value);
        break;
    case Command::Kind::TURN:
        _state.turn_deg_s = c.value;
        break;
    case Command::Kind::STOP:
        // Stopping also ends the turn, so a later speed command sets off straight along the
        // heading reached; talking is unaffected.
        _state.speed_m_s = 0.0;
        _state.turn_deg_s = 0.0;
        break;
    case Command::Kind::SILENT:
        _state.talking = false;
        break;
    case Command::Kind::TALK:
        _state.talking = true;
        break;
    }
}

FollowTargetBody::State FollowTargetBody::state_at(double t_s)
{
    while (true) {
        // Due commands are applied before the time test, so one stamped exactly t_s already shows
        // in the returned state, and those at time 0 act before any movement.
        while (_next < _commands.size() && _commands[_next].t_s <= _t_s) {
            apply(_commands[_next++]);
        }
        if (_t_s >= t_s) {
            break;
        }
        // The last step is cut to end exactly at t_s: going from 0 to 0.0025 takes steps of 0.001,
        // 0.001 and 0.0005.
        double dt = t_s - _t_s < STEP_S ? t_s - _t_s : STEP_S;
        // Stop a step at the next command's time, so it takes effect there.
        if (_next < _commands.size() && _commands[_next].t_s < _t_s + dt) {
            // The loop above has used up the commands due by _t_s, so this dt is above zero and
            // the clock still advances.
            dt = _commands[_next].t_s - _t_s;
        }
        // Both position updates use the heading from the start of the step, so they must come
        // before the turn is applied.
        _state.north_m += _state.vn_m_s() * dt;
        _state.east_m += _state.ve_m_s() * dt;
        _state.heading_deg = wrap_360(_state.heading_deg + _state.turn_deg_s * dt);
        _t_s += dt;
    }
    return _state;
}

} // namespace sim
