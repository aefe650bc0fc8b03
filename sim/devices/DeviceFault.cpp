#include "sim/devices/DeviceFault.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sim {

const char *const FAULT_DEVICES[] = {"bmi270", "icm42688", "icm42670", "icm45686",
                                     "bmp280", "lps22h",   "ms5611"};
const unsigned NUM_FAULT_DEVICES = sizeof(FAULT_DEVICES) / sizeof(FAULT_DEVICES[0]);

namespace {

bool parse_byte(const std::string &text, uint8_t &out)
{
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFF || text[0] == '-') {
        return false;
    }
    out = uint8_t(v);
    return true;
}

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

bool parse_kind(const std::string &kind, const std::string &arg, bool has_arg, DeviceFault &f)
{
    if (kind == "stop" || kind == "freeze" || kind == "fifo") {
        f.kind = kind == "stop"     ? DeviceFault::Kind::STOP
                 : kind == "freeze" ? DeviceFault::Kind::FREEZE
                                    : DeviceFault::Kind::FIFO;
        return !has_arg;
    }
    if (kind == "reg") {
        f.kind = DeviceFault::Kind::REG;
        const size_t colon = arg.find(':');
        return has_arg && colon != std::string::npos && parse_byte(arg.substr(0, colon), f.reg) &&
               parse_byte(arg.substr(colon + 1), f.value) && f.reg < 0x80;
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
    const bool has_arg = eq != std::string::npos;
    if (!parse_kind(rest.substr(0, eq), has_arg ? rest.substr(eq + 1) : std::string(), has_arg,
                    f)) {
        return fail("unknown kind or bad argument");
    }
    if (at != std::string::npos) {
        const size_t plus = timing.find('+');
        if (!parse_seconds(timing.substr(0, plus), f.start_us)) {
            return fail("bad start time");
        }
        if (plus != std::string::npos) {
            if (f.kind == DeviceFault::Kind::REG || f.kind == DeviceFault::Kind::FIFO) {
                return fail("a one-off fault has no duration");
            }
            if (!parse_seconds(timing.substr(plus + 1), f.duration_us) || f.duration_us == 0) {
                return fail("bad duration");
            }
        }
    }
    fault = f;
    return true;
}

bool parse_device_fault_list(const char *text, std::vector<DeviceFault> &faults, std::string &error)
{
    const std::string list(text);
    size_t pos = 0;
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
