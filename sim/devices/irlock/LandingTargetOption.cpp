/*
 * Turns the option's text into a LandingTargetOption. The first two comma-separated parts must be
 * the beacon's position; the rest are KEY=VALUE parts in any order, where a repeated key takes its
 * last value. Parsing stops at the first bad part.
 */
#include "sim/devices/irlock/LandingTargetOption.hpp"

#include "sim/devices/SplitText.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace sim {

namespace {

bool parse_number(const std::string &s, double &v)
{
    // strtod stops at once on an empty string, which would pass the end test below as 0.
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    v = strtod(s.c_str(), &end);
    // The end test refuses trailing text such as 5m, errno catches overflow, and isfinite refuses
    // nan and inf, which strtod accepts. v is written even on failure.
    return *end == '\0' && errno == 0 && std::isfinite(v);
}

bool parse_int(const std::string &s, long lo, long hi, long &v)
{
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    v = strtol(s.c_str(), &end, 10);
    return *end == '\0' && errno == 0 && v >= lo && v <= hi;
}

} // namespace

bool parse_landing_target(const char *text, LandingTargetOption &out, std::string &error)
{
    // The values gather in a local copy, so a failure leaves out untouched, and keys not given
    // keep their defaults.
    LandingTargetOption o;
    const std::vector<std::string> parts = split(text, ',');
    auto fail = [&](const std::string &what) {
        error = "bad --landing-target '" + std::string(text) + "': " + what;
        return false;
    };
    // The size test comes first so that parts[1] is not read when it is absent.
    if (parts.size() < 2 || !parse_number(parts[0], o.north_m) ||
        !parse_number(parts[1], o.east_m) || std::fabs(o.north_m) > 10000.0 ||
        std::fabs(o.east_m) > 10000.0) {
        return fail("expected N,E in metres");
    }
    for (size_t i = 2; i < parts.size(); i++) {
        const std::string &p = parts[i];
        const size_t eq = p.find('=');
        const std::string key = p.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : p.substr(eq + 1);
        // A part without an equals sign skips the key lookup and is reported below as bad, not as
        // an unknown key.
        bool ok = eq != std::string::npos;
        long n = 0;
        if (!ok) {
        } else if (key == "cam") {
            ok = value == "forward" || value == "back" || value == "down";
            o.camera = value == "back"   ? LandingTargetOption::Camera::BACK
                       : value == "down" ? LandingTargetOption::Camera::DOWN
                                         : LandingTargetOption::Camera::FORWARD;
        } else if (key == "campos") {
            // Colons separate the coordinates because commas already split the option, as in
            // campos=0.1:0:-0.05.
            const std::vector<std::string> xyz = split(value, ':');
            ok = xyz.size() == 3;
            for (size_t k = 0; ok && k < 3; k++) {
                ok = parse_number(xyz[k], o.cam_pos_m[k]) && std::fabs(o.cam_pos_m[k]) <= 10.0;
            }
        } else if (key == "port") {
            if (value == "none") {
                // Only the word none gives -1, since the numeric form accepts 0 to 3.
                o.port = -1;
            } else {
                ok = parse_int(value, 0, 3, n);
                o.port = int(n);
            }
        } else if (key == "form") {
            ok = value == "position" || value == "angles";
            o.form = value == "angles" ? LandingTargetOption::Form::ANGLES
                                       : LandingTargetOption::Form::POSITION;
        } else if (key == "frame") {
            ok = parse_int(value, 0, 255, n);
            // A value out of range is still stored here, but the check after the chain then
            // discards the whole local copy.
            o.frame = uint8_t(n);
        } else if (key == "drop") {
            ok = parse_number(value, o.drop) && o.drop >= 0.0 && o.drop <= 0.9;
        } else if (key == "irlock") {
            ok = parse_int(value, 0, 1, n);
            o.irlock_bus = int(n);
        } else {
            return fail("unknown key '" + key + "'");
        }
        if (!ok) {
            return fail("bad " + p);
        }
    }
    out = o;
    return true;
}

} // namespace sim
