/*
 * Turns fault specs in text form into DeviceFault records. The list parser cuts the text at commas
 * and hands each item to the single-spec parser, which peels off the device, the timing and the
 * argument and then lets the device name decide which kind parser reads the rest. One kind parser
 * works from a table, the other from a chain of tests. Both write into the record while they are
 * still checking, so its contents count only when they return true. The caller's record is
 * therefore assigned last, once the timing has passed too.
 */
#include "sim/devices/DeviceFault.hpp"

#include "sim/devices/SplitText.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sim {

// clang-format off
const char *const FAULT_DEVICES[] = {
    "bmi270", "icm42688", "icm42670", "icm45686",
    "bmp280", "lps22h", "ms5611",
    "lis3mdl", "bmm150", "qmc5883l", "rm3100", "ist8310", "ist8308", "hmc5883", "mmc3416",
    "ak09916", "ak09918", "ak09915",
    "battery", "rpm", "wheelenc", "wheelenc2",
    "gps1", "gps2", "world", "sdcard",
    "ms4525", "ms5525", "sdp31", "sdp32", "sdp33", "asp5033", "waterspeed", "windvane",
    "cxof", "upflow", "companion",
    "px4flow", "landing-target", "irlock",
    // rangefinders
    "tf02", "tfmini", "tf03", "lightware", "maxsonar-lv", "nmea", "analog", "analog-inverted",
    "analog-hyperbolic", "maxsonar-i2cxl", "tfmini-plus", "teraranger-i2c", "sf20", "sf20-legacy",
    "lidarlite-v2", "lidarlite-v3", "lidarlite-v3hp", "vl53l0x", "vl53l1x",
    "gy-us42v2", "lanbao", "teraranger", "usd1", "usd1-v0", "leddarone", "leddarvu8", "wasp",
    "ping", "pwm", "hcsr04", "usd1-can", "benewake-can", "h30-can", "tofsense-p-can", "nra24-can"};
// clang-format on
const unsigned NUM_FAULT_DEVICES = sizeof(FAULT_DEVICES) / sizeof(FAULT_DEVICES[0]);

// The names repeat the rangefinder part of FAULT_DEVICES, and a new rangefinder has to go into
// both: there to be a known device at all, here to be allowed far, near and noecho.
bool is_rangefinder_device(const std::string &device)
{
    static const char *const NAMES[] = {"tf02",           "tfmini",          "tf03",
                                        "lightware",      "maxsonar-lv",     "nmea",
                                        "analog",         "analog-inverted", "analog-hyperbolic",
                                        "maxsonar-i2cxl", "tfmini-plus",     "teraranger-i2c",
                                        "sf20",           "sf20-legacy",
                                        "lidarlite-v2",   "lidarlite-v3",    "lidarlite-v3hp",
                                        "vl53l0x",        "vl53l1x",         "gy-us42v2",
                                        "lanbao",         "teraranger",      "usd1",
                                        "usd1-v0",        "leddarone",       "leddarvu8",
                                        "wasp",           "ping",            "pwm",
                                        "hcsr04",         "usd1-can",        "benewake-can",
                                        "h30-can",        "tofsense-p-can",  "nra24-can"};
    for (const char *n : NAMES) {
        if (device == n) {
            return true;
        }
    }
    return false;
}

namespace {

// Accepts 0 to 255 and leaves out alone on failure. Base 0 lets 0x20 and 32 mean the same byte.
// Text without digits fails because strtoul then leaves end at the start of the text.
bool parse_byte(const std::string &text, uint8_t &out)
{
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    // strtoul sets errno on overflow but never clears it, so a stale value from an earlier call
    // would otherwise reject good text.
    errno = 0;
    const unsigned long v = strtoul(text.c_str(), &end, 0);
    // The minus sign is tested separately because strtoul accepts it and wraps the negated value
    // into the unsigned range instead of failing.
    if (errno != 0 || *end != '\0' || v > 0xFF || text[0] == '-') {
        return false;
    }
    out = uint8_t(v);
    return true;
}

// Converts seconds to whole microseconds, rounding to the nearest: "1.5" gives 1500000. The
// ceiling of 1e9 s becomes 1e15 µs, well inside what llround can return.
bool parse_seconds(const std::string &text, uint64_t &out_us)
{
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const double s = strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(s) || s < 0.0 || s > 1e9) {
        return false;
    }
    out_us = uint64_t(std::llround(s * 1e6));
    return true;
}

// Both bounds are inclusive. out is written even when the result is false, so callers must not use
// it then. The empty test is needed because strtod returns 0 for empty text with end at the
// terminator, which would otherwise pass as a number.
bool parse_number(const std::string &arg, double lo, double hi, double &out)
{
    char *end = nullptr;
    out = strtod(arg.c_str(), &end);
    return !arg.empty() && *end == '\0' && std::isfinite(out) && out >= lo && out <= hi;
}

// A GPS receiver's reported accuracies: "H" or "H:V:S", positions in m
// (up to 1000), the speed in m/s (up to 100).
bool parse_accuracies(const std::string &arg, double (&out)[3])
{
    // Indexed like the parts and like DeviceFault::accuracy: horizontal, vertical, speed.
    static const double LIMITS[3] = {1000.0, 1000.0, 100.0};
    const std::vector<std::string> parts = split(arg, ':');
    // With one part only out[0] is written, so "2.5" leaves the other two at the record's default
    // of -1, which keeps the receiver's own figures. Two parts are refused.
    if (parts.size() != 1 && parts.size() != 3) {
        return false;
    }
    for (size_t i = 0; i < parts.size(); i++) {
        if (!parse_number(parts[i], 0.0, LIMITS[i], out[i])) {
            return false;
        }
    }
    return true;
}

// The kinds of the pack, the RPM sensor and the encoders.
bool parse_other_kind(const std::string &device, const std::string &kind, const std::string &arg,
                      bool has_arg, DeviceFault &f)
{
    // One accepted pair of device and kind. When arg is false the kind must come without an
    // argument and lo, hi and whole go unused; when it is true the argument is required, lies
    // within lo to hi inclusive, and must be an integer if whole is set.
    struct Row {
        const char *device;
        const char *kind;
        DeviceFault::Kind value;
        bool arg;
        double lo, hi;
        bool whole;
    };
    const Row rows[] = {
        {"battery", "offset", DeviceFault::Kind::OFFSET, true, -100.0, 100.0, false},
        {"battery", "sag", DeviceFault::Kind::SAG, true, 0.0, 100.0, false},
        {"battery", "soc", DeviceFault::Kind::SOC, true, 0.0, 1.0, false},
        {"battery", "disconnect", DeviceFault::Kind::DISCONNECT, false, 0, 0, false},
        {"rpm", "bounce", DeviceFault::Kind::BOUNCE, false, 0, 0, false},
        {"rpm", "dropout", DeviceFault::Kind::DROPOUT, false, 0, 0, false},
        {"wheelenc", "skip", DeviceFault::Kind::SKIP, true, 1.0, 1e6, true},
        {"wheelenc", "miss", DeviceFault::Kind::MISS, true, 1.0, 1e6, true},
        {"world", "collision", DeviceFault::Kind::COLLISION, false, 0, 0, false},
        {"world", "slip", DeviceFault::Kind::SLIP, true, 0.0, 1.0, false},
        {"world", "current", DeviceFault::Kind::CURRENT, true, -10.0, 10.0, false},
        {"world", "wind", DeviceFault::Kind::WIND, true, 0.0, 60.0, false},
        {"waterspeed", "garble", DeviceFault::Kind::GARBLE, false, 0, 0, false},
        {"waterspeed", "hold", DeviceFault::Kind::HOLD, true, 0.0, 200.0, false},
        {"windvane", "garble", DeviceFault::Kind::GARBLE, false, 0, 0, false},
        {"companion", "reset", DeviceFault::Kind::RESET, false, 0, 0, false},
        {"companion", "quality", DeviceFault::Kind::QUALITY, true, -1.0, 100.0, true},
        {"sdcard", "readerr", DeviceFault::Kind::READERR, true, 1.0, 1e6, true},
    };
    // Both encoders share the wheelenc rows. Only this local copy is renamed; f.device still says
    // which encoder is meant.
    const std::string dev = device == "wheelenc2" ? "wheelenc" : device;
    for (const Row &r : rows) {
        if (dev != r.device || kind != r.kind) {
            continue;
        }
        f.kind = r.value;
        if (!r.arg) {
            return !has_arg;
        }
        // The floor comparison lets "3" and "3.0" through for a count but refuses "2.5", whose
        // floor is 2.
        return has_arg && parse_number(arg, r.lo, r.hi, f.factor) &&
               (!r.whole || f.factor == std::floor(f.factor));
    }
    return false;
}

// The kinds of the devices that parse_device_fault classes as chips. Only gyro and acc look at the
// device name here.
bool parse_kind(const std::string &kind, const std::string &arg, bool has_arg, DeviceFault &f)
{
    if (kind == "stop" || kind == "freeze" || kind == "fifo") {
        f.kind = kind == "stop"     ? DeviceFault::Kind::STOP
                 : kind == "freeze" ? DeviceFault::Kind::FREEZE
                                    : DeviceFault::Kind::FIFO;
        return !has_arg;
    }
    if (kind == "gyro") {
        // AXIS:DEG_S on an IMU chip
        f.kind = DeviceFault::Kind::GYRO;
        const bool imu = f.device == "bmi270" || f.device == "icm42688" || f.device == "icm42670" ||
                         f.device == "icm45686";
        // The length test comes first: it makes arg[0] and arg[1] exist and guarantees text after
        // the colon, since strtod would read an empty rest as a valid 0.
        if (!imu || !has_arg || arg.size() < 3 || arg[1] != ':' || arg[0] < 'x' || arg[0] > 'z') {
            return false;
        }
        // Maps x, y, z to 0, 1, 2. For "z:-20" code becomes 2 and factor -20.
        f.code = uint32_t(arg[0] - 'x');
        char *end = nullptr;
        f.factor = strtod(arg.c_str() + 2, &end);
        return *end == '\0' && std::isfinite(f.factor) && std::fabs(f.factor) <= 1000.0;
    }
    if (kind == "reg") {
        f.kind = DeviceFault::Kind::REG;
        const size_t colon = arg.find(':');
        // "0x20:0x0F" sets register 32 to 15. The register limit is tested last because parse_byte
        // has to fill f.reg first; 0x80 fits a byte but is refused.
        return has_arg && colon != std::string::npos && parse_byte(arg.substr(0, colon), f.reg) &&
               parse_byte(arg.substr(colon + 1), f.value) && f.reg < 0x80;
    }
    if (kind == "nofix") {
        f.kind = DeviceFault::Kind::NOFIX;
        return !has_arg;
    }
    if (kind == "baud" || kind == "nak" || kind == "ignore") {
        f.kind = kind == "baud"  ? DeviceFault::Kind::BAUD
                 : kind == "nak" ? DeviceFault::Kind::NAK
                                 : DeviceFault::Kind::IGNORE;
        char *end = nullptr;
        errno = 0;
        const unsigned long v = strtoul(arg.c_str(), &end, 0);
        f.code = uint32_t(v);
        // unsigned long may be wider than 32 bits, so v is checked rather than the already
        // narrowed f.code. An ID of 0x0601 is stored as 1537, class 6 and id 1. Zero is refused
        // only as a baud rate.
        return has_arg && !arg.empty() && arg[0] != '-' && *end == '\0' && errno == 0 &&
               v <= 0xFFFFFFFFUL && (kind != "baud" || v > 0);
    }
    if (kind == "jump") {
        f.kind = DeviceFault::Kind::JUMP;
        char *end = nullptr;
        f.factor = strtod(arg.c_str(), &end);
        // Negative distances are accepted. An overflowing number needs no errno check, because
        // strtod returns infinity and isfinite rejects it.
        return has_arg && !arg.empty() && *end == '\0' && std::isfinite(f.factor);
    }
    if (kind == "acc") {
        // H or H:V:S on a GPS receiver
        f.kind = DeviceFault::Kind::ACC;
        return (f.device == "gps1" || f.device == "gps2") && has_arg &&
               parse_accuracies(arg, f.accuracy);
    }
    if (kind == "noise") {
        f.kind = DeviceFault::Kind::NOISE;
        char *end = nullptr;
        f.factor = strtod(arg.c_str(), &end);
        return has_arg && !arg.empty() && *end == '\0' && std::isfinite(f.factor) &&
               f.factor >= 0.0;
    }
    return false;
}

} // namespace

bool parse_device_fault(const char *text, DeviceFault &fault, std::string &error)
{
    const std::string spec(text);
    auto fail = [&](const char *why) {
        error = "bad fault '" + spec + "': " + why;
        return false;
    };
    DeviceFault f;
    // Only the first colon separates the device; later ones belong to arguments such as
    // "gyro=x:5".
    const size_t colon = spec.find(':');
    if (colon == std::string::npos) {
        return fail("expected DEVICE:KIND");
    }
    f.device = spec.substr(0, colon);
    bool known = false;
    for (unsigned i = 0; i < NUM_FAULT_DEVICES; i++) {
        known = known || f.device == FAULT_DEVICES[i];
    }
    if (!known) {
        return fail("unknown device");
    }
    std::string rest = spec.substr(colon + 1);
    std::string timing;
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        timing = rest.substr(at + 1);
        rest = rest.substr(0, at);
    }
    const size_t eq = rest.find('=');
    // Kept apart from arg being empty, so that "stop=" is refused while "stop" is accepted.
    const bool has_arg = eq != std::string::npos;
    const bool chip = f.device != "battery" && f.device != "rpm" && f.device != "wheelenc" &&
                      f.device != "wheelenc2" && f.device != "world" && f.device != "sdcard";
    const std::string kind = rest.substr(0, eq);
    const std::string arg = has_arg ? rest.substr(eq + 1) : std::string();
    // These three devices have kinds in both parsers. The table is tried first;
    // "waterspeed:noise=2" has no row there, so it falls through to parse_kind, as chip is true
    // for them.
    const bool talker_kind =
        (f.device == "waterspeed" || f.device == "windvane" || f.device == "companion") &&
        parse_other_kind(f.device, kind, arg, has_arg, f);
    const bool ranging_kind = kind == "far" || kind == "near" || kind == "noecho";
    if (talker_kind) {
        // Parsed above.
    } else if (ranging_kind) {
        // Rangefinders only, without an argument.
        if (!is_rangefinder_device(f.device) || has_arg) {
            return fail("unknown kind or bad argument");
        }
        f.kind = kind == "far"    ? DeviceFault::Kind::FAR
                 : kind == "near" ? DeviceFault::Kind::NEAR
                                  : DeviceFault::Kind::NOECHO;
    } else if (chip ? !parse_kind(kind, arg, has_arg, f)
                    : !parse_other_kind(f.device, kind, arg, has_arg, f)) {
        return fail("unknown kind or bad argument");
    }
    // Tests for the @ itself, not for timing text, so a spec ending in a bare @ is refused instead
    // of starting at 0.
    if (at != std::string::npos) {
        const size_t plus = timing.find('+');
        if (!parse_seconds(timing.substr(0, plus), f.start_us)) {
            return fail("bad start time");
        }
        if (plus != std::string::npos) {
            // one_off() depends on f.kind, so the timing can only be checked after the kind has
            // been parsed.
            if (f.one_off()) {
                return fail("a one-off fault has no duration");
            }
            // Zero is refused because a stored duration of 0 means to the end of the run. That
            // also catches durations that round down to 0 µs.
            if (!parse_seconds(timing.substr(plus + 1), f.duration_us) || f.duration_us == 0) {
                return fail("bad duration");
            }
        }
    }
    fault = f;
    return true;
}

// Faults parsed before a bad item stay in the vector, so a caller that gets false may find it
// partly extended.
bool parse_device_fault_list(const char *text, std::vector<DeviceFault> &faults, std::string &error)
{
    const std::string list(text);
    size_t pos = 0;
    // pos may equal the size, for an empty list or after a trailing comma; substr then yields an
    // empty item, which is skipped. The last item sets pos to size + 1, which ends the loop.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) {
            comma = list.size();
        }
        const std::string item = list.substr(pos, comma - pos);
        if (!item.empty()) {
            DeviceFault f;
            if (!parse_device_fault(item.c_str(), f, error)) {
                return false;
            }
            faults.push_back(f);
        }
        pos = comma + 1;
    }
    return true;
}

} // namespace sim
