/*
 * Parses one rangefinder option into a structure, going from left to right. The model name is
 * looked up first, because its family decides which places are accepted; the place is checked
 * next, and then the comma-separated settings are applied one by one. Some settings depend on the
 * model or the bus, so both must be stored before the settings are read. The result is built in a
 * local copy and handed over only when the whole text is accepted.
 */
#include "sim/devices/rangefinder/RangefinderOption.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace sim {

namespace {

// These tables decide a model's family and also supply the name pointers that
// rangefinder_device_name() returns. A name belongs in one table only, since the parser picks the
// family by lookup.
const char *const SERIAL_MODELS[] = {
    "tf02",       "tfmini", "tf03",    "lightware", "maxsonar-lv", "nmea", "gy-us42v2", "lanbao",
    "teraranger", "usd1",   "usd1-v0", "leddarone", "leddarvu8",   "wasp", "ping"};
const char *const ANALOG_MODELS[] = {"analog", "analog-inverted", "analog-hyperbolic"};
// On GPIO pads: a pulse width, or a trigger and its echo.
const char *const PIN_MODELS[] = {"pwm", "hcsr04"};
const char *const CAN_MODELS[] = {"usd1-can", "benewake-can", "h30-can", "tofsense-p-can",
                                  "nra24-can"};
const char *const I2C_MODELS[] = {
    "maxsonar-i2cxl", "tfmini-plus",  "teraranger-i2c", "sf20",    "sf20-legacy",
    "lidarlite-v2",   "lidarlite-v3", "lidarlite-v3hp", "vl53l0x", "vl53l1x"};

// Accepts s only if all of it is a finite number within lo..hi, both included. out is written even
// when the result is false, so a caller must then discard it.
bool to_number(const std::string &s, double lo, double hi, double &out)
{
    char *end = nullptr;
    errno = 0;
    out = strtod(s.c_str(), &end);
    // For "0.3m" the conversion stops at 'm', so *end is not the terminator and the text is
    // refused. An empty string also leaves *end at the terminator, hence the separate check.
    return !s.empty() && *end == '\0' && errno == 0 && std::isfinite(out) && out >= lo && out <= hi;
}

bool known(const std::string &model, const char *const *list, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (model == list[i]) {
            return true;
        }
    }
    return false;
}

// Applies one key=value item to opt. It can leave opt partly changed on failure, so it must work
// on a copy the caller can drop. A repeated key overwrites the earlier value.
bool parse_setting(const std::string &item, RangefinderOption &opt)
{
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    const std::string key = item.substr(0, eq);
    const std::string val = item.substr(eq + 1);
    double v = 0.0;
    if (key == "orient") {
        // Whole numbers only, and 8 to 23 are refused because only the yaw steps, up and down have
        // a direction in the model.
        if (!to_number(val, 0.0, 25.0, v) || v != std::floor(v) || (v > 7.0 && v < 24.0)) {
            return false;
        }
        opt.orient = uint8_t(v);
        return true;
    }
    if (key == "height") {
        if (!to_number(val, 0.0, 1000.0, opt.height_m)) {
            return false;
        }
        return true;
    }
    if (key == "baud") {
        if (!to_number(val, 1200.0, 2000000.0, v) || v != std::floor(v)) {
            return false;
        }
        opt.baud = uint32_t(v);
        return true;
    }
    if (key == "addr") {
        // A 7-bit I2C address, or the Vu8's Modbus address (1-247).
        const bool modbus = opt.model == "leddarvu8";
        // i2c_bus is set while the place is parsed, so a negative value here means the model is
        // not on I2C. strtod also reads hexadecimal, so 0x70 and 112 mean the same address.
        if ((opt.i2c_bus < 0 && !modbus) ||
            !to_number(val, modbus ? 1 : 0x08, modbus ? 247 : 0x77, v) || v != std::floor(v)) {
            return false;
        }
        opt.address = int(v);
        return true;
    }
    if (key == "status") {
        // The NRA24's status frames, on (1) or off (0).
        if (opt.model != "nra24-can" || (val != "0" && val != "1")) {
            return false;
        }
        opt.status_frames = val == "1";
        return true;
    }
    if (key == "fw") {
        unsigned a = 0, b = 0, c = 0;
        char tail = 0;
        // The extra %c catches trailing text: "2.0.3" converts three fields, but "2.0.3x" converts
        // four and is refused.
        if (opt.model != "tfmini-plus" ||
            sscanf(val.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3 || a > 255 || b > 99 ||
            c > 99) {
            return false;
        }
        opt.fw[0] = uint8_t(a);
        opt.fw[1] = uint8_t(b);
        opt.fw[2] = uint8_t(c);
        return true;
    }
    if (key == "pos") {
        std::stringstream ss(val);
        std::string part;
        int n = 0;
        while (std::getline(ss, part, ':')) {
            // The count is tested first, so a fourth part is refused before it could be written
            // past the end of pos_m.
            if (n >= 3 || !to_number(part, -100.0, 100.0, opt.pos_m[n])) {
                return false;
            }
            n++;
        }
        // "1:2" ends with n at 2 and is refused; all three coordinates are required.
        return n == 3;
    }
    return false;
}

} // namespace

// Returns the pointer from the table, not one into the argument, so a device can keep it after the
// option's string is gone.
const char *rangefinder_device_name(const std::string &model)
{
    for (const char *n : SERIAL_MODELS) {
        if (model == n) {
            return n;
        }
    }
    for (const char *n : ANALOG_MODELS) {
        if (model == n) {
            return n;
        }
    }
    for (const char *n : I2C_MODELS) {
        if (model == n) {
            return n;
        }
    }
    for (const char *n : PIN_MODELS) {
        if (model == n) {
            return n;
        }
    }
    for (const char *n : CAN_MODELS) {
        if (model == n) {
            return n;
        }
    }
    return nullptr;
}

bool rangefinder_model_is_serial(const std::string &model)
{
    return known(model, SERIAL_MODELS, sizeof(SERIAL_MODELS) / sizeof(SERIAL_MODELS[0]));
}

bool parse_rangefinder_option(const char *text, RangefinderOption &opt, std::string &error)
{
    const std::string spec(text);
    // Sets the message and returns false, so each check can report and leave in one statement.
    auto fail = [&](const char *why) {
        error = "bad value for --rangefinder: '" + spec + "' (" + why + ")";
        return false;
    };
    // opt keeps its old contents on every failure, because only this local copy is changed until
    // the end.
    RangefinderOption o;
    const size_t at = spec.find('@');
    if (at == std::string::npos) {
        return fail("MODEL@WHERE");
    }
    o.model = spec.substr(0, at);
    const bool serial = rangefinder_model_is_serial(o.model);
    const bool i2c = known(o.model, I2C_MODELS, sizeof(I2C_MODELS) / sizeof(I2C_MODELS[0]));
    const bool pads = known(o.model, PIN_MODELS, sizeof(PIN_MODELS) / sizeof(PIN_MODELS[0]));
    const bool can = known(o.model, CAN_MODELS, sizeof(CAN_MODELS) / sizeof(CAN_MODELS[0]));
    if (!serial && !i2c && !pads && !can &&
        !known(o.model, ANALOG_MODELS, sizeof(ANALOG_MODELS) / sizeof(ANALOG_MODELS[0]))) {
        return fail("unknown model");
    }
    // The same stream serves the place and the settings: the first getline takes the text up to
    // the first comma, and the loop below continues from there.
    std::stringstream ss(spec.substr(at + 1));
    std::string where;
    (void)std::getline(ss, where, ',');
    if (serial) {
        if (where != "serial1" && where != "serial2") {
            return fail("a serial model goes on serial1 or serial2");
        }
        // The place is known to be "serial1" or "serial2" here, so character 6 is the port's
        // digit.
        o.serial_port = where[6] - '0';
    } else if (can) {
        if (where != "can") {
            return fail("a CAN model goes on can");
        }
        o.can = true;
    } else if (pads) {
        // GPIO 50-57, the servo outputs' pads: pin=N (pwm), pins=A:B (the
        // pulse and its stop pad, or the echo and the trigger).
        unsigned a = 0, b = 0;
        char tail = 0;
        // "pin=52" converts one field, while "pin=52x" converts two and fails the test. If the
        // first form matches, the next scan stops at its literal text and leaves a untouched.
        const bool one = sscanf(where.c_str(), "pin=%u%c", &a, &tail) == 1;
        const bool two = sscanf(where.c_str(), "pins=%u:%u%c", &a, &b, &tail) == 2;
        // If neither form matched, a may still hold a converted number, so the form is tested
        // separately below. The two pads must differ.
        const bool in_range = a >= 50 && a <= 57 && (!two || (b >= 50 && b <= 57 && b != a));
        // The pair form suits both pad models; a single pad is enough only for pwm, since hcsr04
        // needs a trigger as well as an echo.
        if (!in_range || !(two || (one && o.model == "pwm"))) {
            return fail("pwm goes on pin=N or pins=PULSE:STOP, hcsr04 on pins=ECHO:TRIG, "
                        "GPIO 50-57");
        }
        o.gpio_pin = int(a);
        o.gpio_pin2 = two ? int(b) : -1;
    } else if (i2c) {
        if (where != "i2c0" && where != "i2c1") {
            return fail("an I2C model goes on i2c0 or i2c1");
        }
        o.i2c_bus = where[3] - '0';
    } else {
        if (where != "pin=11" && where != "pin=12") {
            return fail("an analog model goes on pin=11 or pin=12");
        }
        o.analog_pin = where == "pin=11" ? 11 : 12;
    }
    for (std::string item; std::getline(ss, item, ',');) {
        // The line rate is checked here because parse_setting() does not know the model's family.
        // An empty item, as in ",,", has no '=' and is refused too.
        if (!parse_setting(item, o) || (o.baud != 0 && !serial)) {
            return fail("orient=R, pos=X:Y:Z, height=H, baud=B, addr=A or fw=X.Y.Z");
        }
    }
    opt = o;
    return true;
}

} // namespace sim
