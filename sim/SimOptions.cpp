/*
 * Turns the simulator's command line into a filled SimOptions and checks the text of a
 * parameter-defaults file. parse_sim_options walks the arguments once: a few helpers get the first
 * look at each option, an if-chain takes the rest, and small parsers check the values. The first
 * bad option stops the walk with its message in error, and opts may then be partly changed, so a
 * caller must go by the result. Rules that span several options, such as a CAN fault needing its
 * peer, wait until the walk is over. For the defaults file, read_defaults_file fetches the text
 * and check_defaults_text tests it line by line.
 */
#include "sim/SimOptions.hpp"

#include "sim/devices/airspeed/AnalogAirPins.hpp"    // airspeed
#include "sim/devices/battery/SmartBatteryModel.hpp" // battery

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sim {

namespace {

// Read in both directions: --frame looks up the name to get the Frame, frame_name looks up the
// Frame to get the name. A new frame needs its row here, or --frame refuses it.
const struct {
    const char *name;
    Frame frame;
} FRAMES[] = {
    {"rover", Frame::ROVER}, {"skid", Frame::SKID},         {"omni", Frame::OMNI},
    {"boat", Frame::BOAT},   {"sailboat", Frame::SAILBOAT}, {"balancebot", Frame::BALANCEBOT},
};

// Accepts text only when strtod takes all of it and the result is finite. Since NaN and infinity
// stop here, callers can use plain range comparisons. out may be written even on failure, so it
// counts only after true.
bool parse_double(const char *text, double &out)
{
    // On an empty string strtod converts nothing and leaves end at the terminator, which the final
    // test would take for a complete number, 0.
    if (*text == '\0') {
        return false;
    }
    char *end = nullptr;
    // strtod sets errno when a number is out of range but doesn't clear it on success, so a
    // leftover from an earlier call would make a good number fail.
    errno = 0;
    out = strtod(text, &end);
    return errno == 0 && *end == '\0' && std::isfinite(out);
}

// Goes through parse_double and so refuses the same texts; out stays untouched when the text is
// refused.
bool parse_float(const char *text, float &out)
{
    double d;
    if (!parse_double(text, d)) {
        return false;
    }
    out = static_cast<float>(d);
    return true;
}

// Maps an endpoint word to its kind. The second field is the TCP port, 0 for the kinds that have
// none. ep changes only when the text is accepted.
bool parse_endpoint(const char *text, SerialEndpoint &ep)
{
    if (strcmp(text, "none") == 0) {
        ep = {SerialEndpoint::Kind::NONE, 0};
        return true;
    }
    if (strcmp(text, "pty") == 0) {
        ep = {SerialEndpoint::Kind::PTY, 0};
        return true;
    }
    if (strcmp(text, "gps") == 0) {
        ep = {SerialEndpoint::Kind::GPS, 0};
        return true;
    }
    if (strcmp(text, "esc") == 0) {
        ep = {SerialEndpoint::Kind::ESC, 0};
        return true;
    }
    if (strcmp(text, "waterspeed") == 0) {
        ep = {SerialEndpoint::Kind::WATERSPEED, 0};
        return true;
    }
    if (strcmp(text, "sbus-out") == 0) {
        ep = {SerialEndpoint::Kind::SBUS_OUT, 0};
        return true;
    }
    if (strcmp(text, "windvane") == 0) {
        ep = {SerialEndpoint::Kind::WINDVANE, 0};
        return true;
    }
    if (strcmp(text, "cxof") == 0) {
        ep = {SerialEndpoint::Kind::CXOF, 0};
        return true;
    }
    if (strcmp(text, "upflow") == 0) {
        ep = {SerialEndpoint::Kind::UPFLOW, 0};
        return true;
    }
    if (strcmp(text, "companion") == 0) {
        ep = {SerialEndpoint::Kind::COMPANION, 0};
        return true;
    }
    if (strncmp(text, "tcp:", 4) == 0) {
        // The port is read as a double and then has to be whole: tcp:5760 passes, while tcp:5760.5
        // differs from its floor and is refused. The range test must come before the cast, as
        // 70000 doesn't fit in a uint16_t.
        double port;
        if (!parse_double(text + 4, port) || port < 1 || port > 65535 || port != std::floor(port)) {
            return false;
        }
        ep = {SerialEndpoint::Kind::TCP, static_cast<uint16_t>(port)};
        return true;
    }
    return false;
}

// "X,Y", each 0.1..10; gains untouched unless both are good.
bool parse_flow_gain(const char *text, double (&gain)[2])
{
    // strtod stops at the first character it can't use, so end must have moved and must rest on
    // the comma. For "1.2,0.8" the first call stops at the comma, y_text starts at 0.8 and the
    // second call has to reach the terminator.
    char *end = nullptr;
    const double x = strtod(text, &end);
    if (end == text || *end != ',') {
        return false;
    }
    const char *y_text = end + 1;
    const double y = strtod(y_text, &end);
    // The ranges are written as !(in range) because every ordered comparison with NaN is false:
    // strtod accepts "nan", and a test like x < 0.1 || x > 10 would let it through.
    if (end == y_text || *end != '\0' || !(x >= 0.1 && x <= 10.0) || !(y >= 0.1 && y <= 10.0)) {
        return false;
    }
    gain[0] = x;
    gain[1] = y;
    return true;
}

// "px4flow" or "px4flow@ADDR" (decimal or 0x hex, 0x08..0x77).
bool parse_px4flow(const char *text, uint8_t &address)
{
    const char *const NAME = "px4flow";
    const size_t len = strlen(NAME);
    if (strncmp(text, NAME, len) != 0) {
        return false;
    }
    if (text[len] == '\0') {
        address = 0x42;
        return true;
    }
    // Whatever follows the bare name has to be @ and at least one more character, so px4flow2 and
    // px4flow@ are both refused here.
    if (text[len] != '@' || text[len + 1] == '\0') {
        return false;
    }
    char *end = nullptr;
    // Base 0 lets strtoul tell hex by its 0x prefix: @0x42 and @66 give the same address. A number
    // too large for the type comes back as its maximum and fails the upper bound.
    const unsigned long a = strtoul(text + len + 1, &end, 0);
    if (*end != '\0' || a < 0x08 || a > 0x77) {
        return false;
    }
    address = uint8_t(a);
    return true;
}

// KIND[@HZ][,KIND[@HZ]...] with KIND pose, speed, delta or odometry, each once.
bool parse_companion_list(const char *text, std::vector<SimOptions::CompanionStream> &out)
{
    using Kind = SimOptions::CompanionStream::Kind;
    // Emptied first, so a repeated --companion replaces the earlier list rather than adding to it.
    // On failure out may hold the items read before the bad one.
    out.clear();
    std::string list(text);
    size_t start = 0;
    // The test is <= so that an empty last item is still looked at: for "pose," start becomes 5,
    // the size of the list, and the empty item matches no kind, so the list is refused. An empty
    // text fails the same way.
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t at = item.find('@');
        // Without an @ in the item, at is npos and substr takes the whole item as the name.
        const std::string name = item.substr(0, at);
        // 30 Hz holds unless @HZ overwrites it below: "pose,speed@10" gives pose at 30 Hz and
        // speed at 10 Hz.
        SimOptions::CompanionStream s{Kind::POSE, 30.0};
        if (name == "pose") {
            s.kind = Kind::POSE;
        } else if (name == "speed") {
            s.kind = Kind::SPEED;
        } else if (name == "delta") {
            s.kind = Kind::DELTA;
        } else if (name == "odometry") {
            s.kind = Kind::ODOMETRY;
        } else {
            return false;
        }
        // The rate is parsed only when there is an @. "pose@" leaves an empty text, which
        // parse_double refuses, so it doesn't fall back to the default rate.
        if (at != std::string::npos && (!parse_double(item.c_str() + at + 1, s.rate_hz) ||
                                        !(s.rate_hz >= 0.1 && s.rate_hz <= 400.0))) {
            return false;
        }
        // Kinds are compared without their rates, so "pose@10,pose@20" is refused too.
        for (const SimOptions::CompanionStream &o : out) {
            if (o.kind == s.kind) {
                return false;
            }
        }
        out.push_back(s);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return !out.empty();
}

// LAT,LON,ALT,HEADING with every field present and in range.
bool parse_home(const char *text, Home &home)
{
    // The four numbers are collected here, so home changes only once all of them have passed.
    double v[4];
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        const char *comma = strchr(p, ',');
        const size_t len = comma ? size_t(comma - p) : strlen(p);
        // The first three fields must be followed by a comma and the last must not be: a list of
        // three fails at i = 2, a list of five at i = 3. The length limit keeps the copy and its
        // terminator within field[64].
        if ((i < 3) != (comma != nullptr) || len == 0 || len > 63) {
            return false;
        }
        char field[64];
        // parse_double wants nothing behind the number, so each field is copied out and
        // terminated; run on the list itself, strtod would stop at the comma and the field would
        // be refused.
        memcpy(field, p, len);
        field[len] = '\0';
        if (!parse_double(field, v[i])) {
            return false;
        }
        p = comma ? comma + 1 : p + len;
    }
    // Both ends of each range are allowed, so headings 0 and 360 both pass. The altitude, v[2],
    // has no limit here beyond being finite.
    if (v[0] < -90 || v[0] > 90 || v[1] < -180 || v[1] > 180 || v[3] < 0 || v[3] > 360) {
        return false;
    }
    home.lat_deg = v[0];
    home.lon_deg = v[1];
    home.alt_m = static_cast<float>(v[2]);
    home.heading_deg = static_cast<float>(v[3]);
    return true;
}

} // namespace

namespace {
// A chip the simulator models and its default 7-bit address.
struct I2cChipInfo {
    // The spelling expected before any @, matched exactly, case included; it becomes the chip
    // field of the parsed I2cChip.
    const char *name;
    uint8_t address;
};

// One CHIP[@BUS:ADDR] item of option's list (ADDR hex or decimal): a chip
// of the table, on bus 0 at its own address unless given. names lists the
// table's chips for the error.
bool parse_i2c_chip_item(const char *option, const std::string &item, const I2cChipInfo *table,
                         size_t count, const std::string &names, I2cChip &chip, std::string &error)
{
    // For a bare chip name at is npos and substr takes all of it. "rm3100@1:0x21" gives the name
    // rm3100 here and the place 1:0x21 further down.
    const size_t at = item.find('@');
    const std::string name = item.substr(0, at);
    const I2cChipInfo *info = nullptr;
    for (size_t i = 0; i < count; i++) {
        if (name == table[i].name) {
            info = &table[i];
        }
    }
    if (info == nullptr) {
        error = std::string("bad value for ") + option + ": unknown chip '" + name + "' (" + names +
                ")";
        return false;
    }
    // The defaults go in first; bus and address are overwritten only after both halves of
    // @BUS:ADDR have passed.
    chip.chip = info->name;
    chip.bus = 0;
    chip.address = info->address;
    if (at == std::string::npos) {
        return true;
    }
    const std::string where = item.substr(at + 1);
    const size_t colon = where.find(':');
    // The colon has to be at index 1, which leaves room for exactly one bus character. That test
    // comes first so that where[0] is read only when where is known to hold it; a text without a
    // colon gives npos and fails here as well.
    if (colon != 1 || (where[0] != '0' && where[0] != '1') || colon + 1 >= where.size()) {
        error =
            std::string("bad value for ") + option + ": '" + item + "' (CHIP@BUS:ADDR, bus 0 or 1)";
        return false;
    }
    char *end = nullptr;
    const std::string addr = where.substr(colon + 1);
    // Base 0 reads 0x1C and 28 as the same address. Seven bits end at 0x7F, so 0x80 and above are
    // refused, as is 0.
    const unsigned long a = strtoul(addr.c_str(), &end, 0);
    if (*end != '\0' || a == 0 || a > 0x7F) {
        error = std::string("bad value for ") + option + ": '" + item + "' (a 7-bit address)";
        return false;
    }
    chip.bus = uint8_t(where[0] - '0');
    chip.address = uint8_t(a);
    return true;
}
} // namespace

// ---- compass (begin)
const char *const DEFAULT_COMPASS_LIST = "lis3mdl,bmm150";

namespace {
// The chips the simulator models, with their probe-table addresses.
// clang-format off
constexpr I2cChipInfo COMPASS_CHIPS[] = {
    {"lis3mdl", 0x1C},
    {"bmm150", 0x10},
    {"qmc5883l", 0x0D},
    {"rm3100", 0x20},
    {"ist8310", 0x0E},
    {"ist8308", 0x0C},
    {"hmc5883", 0x1E},
    {"mmc3416", 0x30},
    {"ak09916", 0x0C},
    {"ak09918", 0x0C},
    {"ak09915", 0x0C},
    {"icm20948", 0x69},
};
// clang-format on

bool parse_compass_item(const std::string &item, CompassChip &chip, std::string &error)
{
    // The names in the error message are gathered from the table, so a chip added to COMPASS_CHIPS
    // shows up there without further work.
    std::string names;
    for (const I2cChipInfo &c : COMPASS_CHIPS) {
        names += std::string(names.empty() ? "" : ", ") + c.name;
    }
    return parse_i2c_chip_item("--compass", item, COMPASS_CHIPS,
                               sizeof(COMPASS_CHIPS) / sizeof(COMPASS_CHIPS[0]), names, chip,
                               error);
}
} // namespace

// Fills chips in the order of the list. It starts empty, so a later --compass replaces the
// constructor's default, and it is emptied again on any failure. An empty item, such as a trailing
// comma leaves, fails as an unknown chip.
bool parse_compass_list(const char *text, std::vector<CompassChip> &chips, std::string &error)
{
    chips.clear();
    const std::string list = text;
    // Recognised only as the whole text; within a longer list "none" is an unknown chip.
    if (list == "none") {
        return true;
    }
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        // After the last comma, comma - start is npos - start, still far more than the list holds,
        // and substr cuts it to what is left.
        const std::string item = list.substr(start, comma - start);
        CompassChip chip;
        if (!parse_compass_item(item, chip, error)) {
            chips.clear();
            return false;
        }
        for (const CompassChip &c : chips) {
            // Two chips may share an address only on different buses. ist8308 and ak09916 both
            // default to 0x0C, so "ist8308,ak09916" is refused, while "ist8308,ak09916@1:0x0C"
            // passes.
            if (c.bus == chip.bus && c.address == chip.address) {
                error = "bad value for --compass: two chips at '" + item + "'";
                chips.clear();
                return false;
            }
        }
        chips.push_back(chip);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}
// ---- compass (end)

// ---- airspeed (begin)
namespace {
// The three sdp chips share 0x21, so a list with two of them has to move one: "sdp31,sdp32" is
// refused, "sdp31,sdp32@0:0x22" passes.
const I2cChipInfo AIRSPEED_CHIPS[] = {
    {"ms4525", 0x28}, {"ms5525", 0x76}, {"sdp31", 0x21},
    {"sdp32", 0x21},  {"sdp33", 0x21},  {"asp5033", 0x6C},
};

bool parse_airspeed_item(const std::string &item, AirspeedChip &chip, std::string &error)
{
    // Unlike the compass names, the chip names for the error are written out by hand here, so a
    // new row in AIRSPEED_CHIPS needs its name added to this text.
    return parse_i2c_chip_item("--airspeed", item, AIRSPEED_CHIPS,
                               sizeof(AIRSPEED_CHIPS) / sizeof(AIRSPEED_CHIPS[0]),
                               "ms4525, ms5525, sdp31, sdp32, sdp33 or asp5033", chip, error);
}
} // namespace

// Takes the same steps as parse_compass_list and clears chips on failure in the same way, but has
// no word for an empty list: "none" is refused as an unknown chip.
bool parse_airspeed_list(const char *text, std::vector<AirspeedChip> &chips, std::string &error)
{
    chips.clear();
    const std::string list = text;
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        AirspeedChip chip;
        if (!parse_airspeed_item(list.substr(start, comma - start), chip, error)) {
            chips.clear();
            return false;
        }
        for (const AirspeedChip &c : chips) {
            if (c.bus == chip.bus && c.address == chip.address) {
                error = "bad value for --airspeed: two chips at " + chip.chip;
                chips.clear();
                return false;
            }
        }
        chips.push_back(chip);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}
// ---- airspeed (end)

SimOptions::SimOptions()
{
    // The parse result is dropped because the default list can't fail: both names are in
    // COMPASS_CHIPS and their addresses, 0x1C and 0x10, differ. A change to DEFAULT_COMPASS_LIST
    // has to keep that so, since a failed parse leaves the list empty.
    std::string ignored;
    (void)parse_compass_list(DEFAULT_COMPASS_LIST, compasses, ignored);
    // The usage text spells out these same endpoints under --serialN and has to change along with
    // them.
    serial[0] = {SerialEndpoint::Kind::TCP, 5760};
    serial[1] = {SerialEndpoint::Kind::TCP, 5762};
    serial[2] = {SerialEndpoint::Kind::TCP, 5763};
    serial[3] = {SerialEndpoint::Kind::GPS, 0};
}

// Returns the string literal from the matching FRAMES row, so the caller has nothing to free. A
// Frame without a row gives "?" rather than null, which keeps the result printable.
const char *frame_name(Frame frame)
{
    for (const auto &f : FRAMES) {
        if (f.frame == frame) {
            return f.name;
        }
    }
    return "?";
}

// Joins the fixed head to the CAN options and --help. The string is static: it is built on the
// first call and kept, so the returned pointer stays valid after the call.
const char *sim_usage()
{
    // The CAN peers' lines come from their kinds' table.
    static const std::string text =
        std::string(sim_usage_head()) +
        "  --can KIND[:ADDRESSES]\n"
        "                     peers on the board's CAN bus\n"
        "                     (repeatable), one per address\n"
        "                     (\"1-4\", \"1,3\"); KIND@N is KIND:N,\n"
        "                     KIND@dna a DroneCAN id from the board:\n" +
        can_peer_usage() +
        "  --can-fault KIND:ADDRESS:FAULT[@T[+D]]\n"
        "                     the peer at ADDRESS shows FAULT from T\n"
        "                     s on, for D s (default to the end)\n"
        "  --can-trace FILE   every CAN frame: simulated time, sender,\n"
        "                     id, kind, length and data\n"
        "  --help             print this text and exit\n";
    return text.c_str();
}

// One string literal with everything up to the CAN options. Its ranges and defaults are written by
// hand, so changing a limit in a parser, such as the 0.05 to 100 m of --flow-mount, means changing
// this text too.
const char *sim_usage_head()
{
    return "Usage: halvark-sim [OPTION]...\n"
           "Runs the Halvark firmware on a simulated board.\n"
           "\n"
           "  --speedup N        pace simulated time at N times the wall clock\n"
           "                     (1 = real time, the default; 0 = as fast as possible)\n"
           "  --duration S       stop after S simulated seconds (default: run until Ctrl-C)\n"
           "  --home LAT,LON,ALT,HEADING\n"
           "                     start location: degrees, degrees, metres, degrees\n"
           "                     (default -35,149,580,0)\n"
           "  --state-dir DIR    where the flash image, SD-card image and backup\n"
           "                     registers are kept; created when missing (default state)\n"
           "  --wipe             start from erased flash and an empty SD card\n"
           "  --serialN ENDPOINT what serial port N (0..3) is attached to:\n"
           "                     tcp:PORT, pty, gps, esc (the ESCs' telemetry\n"
           "                     wire), waterspeed (a boat's NMEA speed log, 4800\n"
           "                     baud), windvane (an NMEA wind sensor, 4800 baud),\n"
           "                     sbus-out (a receiver of the SBUS output: each\n"
           "                     frame printed as an \"sbus-out:\" line at the end)\n"
           "                     cxof, upflow (optical-flow modules, 19200 baud)\n"
           "                     companion (visual odometry over MAVLink 2,\n"
           "                     921600 baud; see --companion)\n"
           "                     or none (defaults: 0 tcp:5760,\n"
           "                     1 tcp:5762, 2 tcp:5763, 3 gps)\n"
           "  --flow px4flow[@ADDR]\n"
           "                     a PX4Flow camera on I2C bus 1 (BRD_ALT_CONFIG 1)\n"
           "                     at ADDR (0x08..0x77, default 0x42)\n"
           "  --flow-mount H     height of the optical-flow module above the ground,\n"
           "                     metres (0.05..100, default 0.5)\n"
           "  --flow-gain X,Y    the optical-flow module's scale about its X and Y axes\n"
           "                     (0.1..10 each, default 1,1)\n"
           "  --companion LIST   what the companion sends: comma-separated pose\n"
           "                     (VISION_POSITION_ESTIMATE), speed\n"
           "                     (VISION_SPEED_ESTIMATE), delta\n"
           "                     (VISION_POSITION_DELTA), odometry (ODOMETRY),\n"
           "                     each with @HZ\n"
           "                     (0.1..400, default 30); default pose\n"
           "  --companion-heading DEG\n"
           "                     the companion frame's x axis, degrees from north\n"
           "                     (-360..360; default the vehicle's start heading)\n"
           "  --defaults FILE    parameter defaults to apply at start: \"NAME VALUE\"\n"
           "                     lines; a value stored on the board wins\n"
           "  --bind ADDR        address TCP endpoints listen on (default 127.0.0.1)\n"
           "  --frame NAME       vehicle: rover, skid, omni, boat, sailboat, balancebot\n"
           "                     (default rover)\n"
           "  --imu2 CHIP        the InvenSense chip on SPI2: icm42688 (default),\n"
           "                     icm42670 or icm45686\n"
           "  --seed N           seed of the sensor chips' errors and noise (default 1)\n"
           "  --fault DEVICE:KIND[=ARG][@T[+D]]\n"
           "                     inject a fault into a device (repeatable; also\n"
           "                     comma-separated in HALVARK_SIM_FAULTS): DEVICE bmi270,\n"
           "                     icm42688, icm42670, icm45686, bmp280, lps22h, ms5611,\n"
           "                     lis3mdl, bmm150, qmc5883l, rm3100, ist8310, ist8308,\n"
           "                     hmc5883, mmc3416, ak09916 (also inside icm20948),\n"
           "                     ak09918, ak09915, ms4525, ms5525, sdp31, sdp32, sdp33\n"
           "                     asp5033 or px4flow with KIND stop,\n"
           "                     freeze, reg=ADDR:VALUE, fifo or noise=FACTOR (IMU chips\n"
           "                     also gyro=AXIS:DEG_S, a rate step about x, y or z); battery\n"
           "                     with offset=VOLTS, sag=OHMS, soc=FRACTION or\n"
           "                     disconnect; rpm with bounce or dropout; wheelenc,\n"
           "                     wheelenc2 with skip=N or miss=N; from T simulated\n"
           "                     seconds, for D seconds; GPS receivers gps1, gps2 with\n"
           "                     nofix, baud=RATE, jump=METRES, nak=ID, ignore=ID or\n"
           "                     acc=H[:V:S] (reported accuracies: m, m, m/s);\n"
           "                     world with collision, slip=FRACTION, current=M_S\n"
           "                     (towards north) or wind=M_S (from north); sdcard with\n"
           "                     readerr=N (its next N block reads fail, once at T)\n"
           "  --rc FILE          a scripted RC transmitter and receiver: \"receiver KIND\n"
           "                     WIRE\", \"period MS\", \"at T ch V...\", \"at T failsafe on\",\n"
           "                     \"at T silence S\", \"at T corrupt N crc|start|length\",\n"
           "                     \"at T overlong N\", \"at T inside N\", \"at T baud B\" lines\n"
           "                     (README: RC input); a serial wire takes over that\n"
           "                     port's endpoint\n"
           // ---- attitude estimation scenarios
           "  --script FILE      timed \"T servo N PWM\", \"T arm\", \"T disarm\", \"T fault\n"
           "                     SPEC [D]\", \"T gps_jump N E D\", \"T compass_interference\n"
           "                     X Y Z\", \"T sensor_failed SENSOR 0|1\" and \"T turntable\n"
           "                     ROLL PITCH YAW_RATE [ROLL_RATE PITCH_RATE]|off\" (or\n"
           "                     \"T turntable rock ROLL_RATE PITCH_RATE PERIOD\") and\n"
           "                     \"T pin N low|high|release\", \"T pwm N US|off\" and\n"
           "                     \"T analog CH VOLTS\" lines: pulses held on output\n"
           "                     pins, the armed state, faults, the vehicle held in\n"
           "                     place and turned or tumbled, GPIO pads driven or\n"
           "                     pulsed at 50 Hz, analog pins' voltages\n"
           "  --truth FILE       write the vehicle's ground truth to FILE as CSV, 100\n"
           "                     rows per simulated second, each with the board's boot\n"
           "                     time (boot_us; columns in the README)\n"
           // ---- end attitude estimation scenarios
           "  --follow-target FILE\n"
           "                     a scripted body speaking MAVLink as its own system on\n"
           "                     a serial port (\"sysid N\", \"port N\", \"rate HZ\",\n"
           "                     \"start N E HEADING\", \"at T speed|heading|turn V\",\n"
           "                     \"at T stop|silent|talk\"; repeatable)\n"
           "  --landing-target N,E[,KEY=VALUE...]\n"
           "                     a dock's beacon N, E m from home and a camera on the\n"
           "                     vehicle (cam=forward|back|down, campos=X:Y:Z m, 30 deg\n"
           "                     field, 15 m, 20 Hz) whose companion sends\n"
           "                     LANDING_TARGET on port=N (default 2, or none) as\n"
           "                     form=position|angles in frame=N (default 12), losing\n"
           "                     drop=P of its frames (default 0.02); irlock=BUS adds\n"
           "                     an IR-LOCK camera at 0x54 on I2C bus BUS\n"
           // --- barometers ---
           "  --ms5611 BUS       an MS5611 barometer at 0x77 on I2C bus BUS (0 or 1;\n"
           "                     default none)\n"
           "  --lift OFFSET:RATE@T\n"
           "                     from T simulated seconds the vehicle's altitude moves\n"
           "                     to OFFSET m above home at RATE m/s (a lift or a slope)\n"
           // --- end barometers ---
           "  --airspeed LIST    differential-pressure chips: comma-separated\n"
           "                     CHIP[@BUS:ADDR] (CHIP ms4525, ms5525, sdp31, sdp32,\n"
           "                     sdp33 or asp5033; default bus 0 and the chip's\n"
           "                     address), fed from the wind (default none)\n"
           "  --analog LIST      analog air sensors: pitot@PIN (1.65 V + q / 819 Pa)\n"
           "                     or vane@PIN (the apparent wind's angle over\n"
           "                     0.2..3.1 V), a hot-wire anemometer's wind signal\n"
           "                     hotwire@PIN (1.30 V in still air) and its\n"
           "                     temperature hwtemp@PIN (0.4 V + 19.5 mV/degC),\n"
           "                     PIN 11 or 12 (default none)\n"
           "  --compass LIST     magnetometers: comma-separated CHIP[@BUS:ADDR] (CHIP\n"
           "                     lis3mdl, bmm150, qmc5883l, rm3100, ist8310, ist8308,\n"
           "                     hmc5883, mmc3416, ak09916, ak09918, ak09915 or\n"
           "                     icm20948 (an AK09916 behind its bypass);\n"
           "                     default bus 0 and the chip's probe address), or none\n"
           "                     (default\n"
           "                     lis3mdl,bmm150)\n"
           "  --compass-iron N:X,Y,Z\n"
           "                     hard iron of the Nth chip of --compass (1-based;\n"
           "                     board frame, mG within 5000): a calibration finds\n"
           "                     offsets of -X,-Y,-Z\n"
           "  --compass-mount N:ROLL,PITCH,YAW\n"
           "                     the Nth chip turned on its mount (degrees within\n"
           "                     180, roll then pitch then yaw)\n"
           "  --compass-motor N:X,Y,Z\n"
           "                     field the motors add at the Nth chip per ampere of\n"
           "                     pack current (board frame, mG)\n"
           "  --smart-battery VARIANT[@BUS]\n"
           "                     a smart battery at 0x0B on I2C bus BUS (0 or 1; default\n"
           "                     the variant's BATT_I2C_BUS default), sharing the power\n"
           "                     module's pack: generic, sui, neodesign, maxell or rotoye\n"
           "  --rpm-pin PIN[:HZ|:wind]\n"
           "                     RPM sensor pulses on GPIO pin PIN (50..57, servo output\n"
           "                     PIN-49 set to GPIO), one a left-wheel revolution, HZ\n"
           "                     a second, or one a turn of a cup anemometer in the\n"
           "                     apparent wind (1.061 Hz per m/s; default none)\n"
           "  --wheel-encoders A:B[,A:B]\n"
           "                     quadrature encoders (3200 counts a turn, 0.05 m radius)\n"
           "                     on the left and right wheel, lines A and B on GPIO pins\n"
           "                     50..57 (default none)\n"
           "  --camera TRIGGER[:FEEDBACK_PIN[:DELAY_MS[:LEVEL]]]\n"
           "                     a still camera triggered by servo output N (servoN) or a\n"
           "                     relay's GPIO pad (gpioP, 50..58); each shot is counted\n"
           "                     with its time and, with FEEDBACK_PIN, answered by its\n"
           "                     hot-shoe LEVEL (default 1) DELAY_MS later (default 30)\n"
           "  --leds OUT         print every change of the NeoPixel string on servo output\n"
           "                     OUT (1..8) at the end, as \"led:\" lines: start (µs) and\n"
           "                     each LED's red,green,blue\n"
           "  --led-chip KIND@BUS\n"
           "                     an I2C LED chip (toshiba, lp5562, is31fl3195 or\n"
           "                     pca9685) on I2C bus BUS (0 or 1) whose colour writes\n"
           "                     are printed at the end as \"ledchip:\" lines: time\n"
           "                     (µs) and red, green, blue as the chip holds them\n"
           "  --usb host|none    whether a USB host is plugged into the board (default\n"
           "                     host); with none the USB console, serial port 0, is\n"
           "                     absent and --serial0 must be none\n"
           "  --pin-log GPIO     print every level change of GPIO pad GPIO (50..58) at\n"
           "                     the end, as \"pin:\" lines: time (µs) and level\n"
           "  --tones            print every sound and silence of the tone alarm (TIM5\n"
           "                     on PA0) at the end, as \"tone:\" lines: start and end\n"
           "                     (µs), frequency (Hz, 0 silent) and duty\n"
           "  --esc-boot OUT:KIND[:FAULT][,...]\n"
           "                     the bootloader of the ESC on servo output OUT (1..8):\n"
           "                     silabs, atmel, arm or unknown, answering the passthrough\n"
           "                     on its signal wire; FAULT silent, badcrc, status or late\n"
           "  --gps-variant V    the GPS receivers' generation: m8 (default), f9 or m10\n"
           "  --gps-error H:V:VEL\n"
           "                     standard deviations of a GPS receiver's errors (m, m,\n"
           "                     m/s); once per receiver, in port order\n"
           "  --gps-baseline X:Y:Z\n"
           "                     gps1 a moving-baseline base sending RTCM3, gps2 its\n"
           "                     rover sending NAV-RELPOSNED, its antenna X forward, Y\n"
           "                     right, Z down of the base's (m; with --gps-variant f9)\n"
           "  --rangefinder MODEL@WHERE[,orient=R][,pos=X:Y:Z][,height=H][,baud=B]\n"
           "                [,addr=A][,fw=X.Y.Z]\n"
           "                     a rangefinder (repeatable): tf02, tfmini, tf03,\n"
           "                     lightware, maxsonar-lv, nmea, gy-us42v2, lanbao,\n"
           "                     teraranger, usd1, usd1-v0, leddarone, leddarvu8, wasp\n"
           "                     or ping on serial1 or serial2 (replacing that port's\n"
           "                     endpoint; addr=A the Vu8's Modbus address), analog,\n"
           "                     analog-inverted or analog-hyperbolic on pin=11 or\n"
           "                     pin=12, maxsonar-i2cxl, tfmini-plus, teraranger-i2c,\n"
           "                     sf20, sf20-legacy, lidarlite-v2, lidarlite-v3,\n"
           "                     lidarlite-v3hp, vl53l0x or vl53l1x\n"
           "                     on i2c0 or i2c1, pwm on pin=N or pins=PULSE:STOP,\n"
           "                     hcsr04 on pins=ECHO:TRIG (GPIO 50-57), usd1-can,\n"
           "                     benewake-can, h30-can, tofsense-p-can or nra24-can\n"
           "                     on can (nra24-can: status=0 without status frames)\n"
           "                     at address A (firmware X.Y.Z, default 2.0.3);\n"
           "                     facing Rotation R (default 25, down), at X:Y:Z\n"
           "                     m in the body frame, H m above the ground (default\n"
           "                     0.3); faults by MODEL: stop, freeze, noise=FACTOR, far,\n"
           "                     near, noecho\n";
}

bool add_env_faults(const char *value, SimOptions &opts, std::string &error)
{
    // Null is what getenv gives for a variable that isn't set; there is nothing to add then, and
    // that counts as success.
    if (value == nullptr) {
        return true;
    }
    if (!parse_device_fault_list(value, opts.faults, error)) {
        // The variable's name goes in front of the parser's message, so the user can tell a bad
        // entry in the environment from a bad --fault.
        error = std::string(FAULTS_ENV) + ": " + error;
        return false;
    }
    return true;
}

namespace {

// The sensor-chip options: --seed N, --fault SPEC. Returns 1 when arg was
// one of them and parsed, -1 when it was one and is bad (error set), 0
// when it is another option.
// ---- battery (begin)
// --smart-battery: 1 taken, 0 not this option, -1 bad (error set).
// A GPIO pin number 50..57 taking all of text.
bool parse_signal_pin(const std::string &text, int &pin)
{
    // pin is written only on success, so the caller's old value survives a bad text. A number too
    // long for strtol comes back as the limit of long and fails the range test.
    char *end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 50 || v > 57) {
        return false;
    }
    pin = int(v);
    return true;
}

// --rpm-pin PIN[:HZ] and --wheel-encoders A:B[,A:B].
int parse_wheel_signal_option(const char *arg, const char *value, SimOptions &opts,
                              std::string &error)
{
    // parse_battery_option calls this only for its two pin options and with a value that isn't
    // null, so whatever isn't --rpm-pin below is --wheel-encoders. The result is 1 or -1, never 0.
    const std::string v = value;
    const auto bad = [&](const char *why) {
        error = std::string("bad value for ") + arg + ": '" + value + "' (" + why + ")";
        return -1;
    };
    if (strcmp(arg, "--rpm-pin") == 0) {
        const size_t colon = v.find(':');
        if (!parse_signal_pin(v.substr(0, colon), opts.rpm_pin)) {
            return bad("pin 50 to 57");
        }
        // Both settings are written afresh, so a second --rpm-pin keeps no rate or wind mode from
        // the first. After a bare PIN the rate is 0 and rpm_wind is false.
        opts.rpm_hz = 0.0;
        opts.rpm_wind = colon != std::string::npos && v.substr(colon + 1) == "wind";
        if (colon != std::string::npos && !opts.rpm_wind) {
            char *end = nullptr;
            const std::string hz = v.substr(colon + 1);
            opts.rpm_hz = strtod(hz.c_str(), &end);
            // !(rpm_hz > 0.0) refuses NaN along with zero and negative rates, and infinity fails
            // the upper bound. "50:25.5" passes with 25.5 Hz; "50:0" and "50:" are refused.
            if (hz.empty() || *end != '\0' || !(opts.rpm_hz > 0.0) || opts.rpm_hz > 10000.0) {
                return bad("a frequency above 0 and up to 10000 Hz, or wind");
            }
        }
        return 1;
    }
    // -1 marks a line that wasn't given; with a single pair the second row stays that way.
    int pins[2][2] = {{-1, -1}, {-1, -1}};
    const size_t comma = v.find(',');
    // Only the first comma splits, so a third pair stays in parts[1]: in "50:51,52:53,54:55" the
    // text after that part's first colon is "53,54:55", which parse_signal_pin refuses.
    const std::string parts[2] = {v.substr(0, comma),
                                  comma == std::string::npos ? "" : v.substr(comma + 1)};
    for (unsigned w = 0; w < (comma == std::string::npos ? 1u : 2u); w++) {
        const size_t colon = parts[w].find(':');
        if (colon == std::string::npos ||
            !parse_signal_pin(parts[w].substr(0, colon), pins[w][0]) ||
            !parse_signal_pin(parts[w].substr(colon + 1), pins[w][1])) {
            return bad("A:B or A:B,A:B with pins 50 to 57");
        }
    }
    const int all[4] = {pins[0][0], pins[0][1], pins[1][0], pins[1][1]};
    for (unsigned i = 0; i < 4; i++) {
        for (unsigned k = i + 1; k < 4; k++) {
            // Lines not given are all -1, so without the >= 0 test a single pair would be refused
            // as a repeated pin.
            if (all[i] >= 0 && all[i] == all[k]) {
                return bad("each pin once");
            }
        }
    }
    // Copied only after every check, so a bad value leaves the earlier pins alone. The byte copy
    // relies on encoder_pins having the same int[2][2] layout.
    memcpy(opts.encoder_pins, pins, sizeof(pins));
    return 1;
}

// --camera TRIGGER[:FEEDBACK_PIN[:DELAY_MS[:LEVEL]]]: 1 taken, 0 not this
// option, -1 bad (error set).
int parse_camera_option(const char *arg, const char *value, SimOptions &opts, std::string &error)
{
    if (strcmp(arg, "--camera") != 0) {
        return 0;
    }
    // The caller passes null when --camera is the last argument on the line.
    if (value == nullptr) {
        error = "option --camera needs a value";
        return -1;
    }
    const auto bad = [&]() {
        error = std::string("bad value for --camera: '") + value +
                "' (servoN or gpioP, then :FEEDBACK_PIN[:DELAY_MS[:LEVEL]])";
        return -1;
    };
    std::string fields[4];
    unsigned n = 0;
    // n counts the colons and is thus the index of the last field: "servo3:54:20:0" ends with n =
    // 3 and the fields servo3, 54, 20 and 0. A fourth colon is refused before fields[4] could be
    // written.
    for (const char *c = value; *c != '\0'; c++) {
        if (*c == ':') {
            if (++n >= 4) {
                return bad();
            }
        } else {
            fields[n] += *c;
        }
    }
    // All of t has to be a number from lo to hi. out is written even on failure, so v may be used
    // only after a true result.
    const auto number = [](const std::string &t, long lo, long hi, long &out) {
        char *end = nullptr;
        out = strtol(t.c_str(), &end, 10);
        return !t.empty() && *end == '\0' && out >= lo && out <= hi;
    };
    long v = 0;
    // The prefix must match before substr(5) runs: substr throws when its start lies beyond the
    // end, as it would for a text shorter than five characters. && keeps that order.
    if (fields[0].compare(0, 5, "servo") == 0 && number(fields[0].substr(5), 1, 8, v)) {
        opts.camera_output = int(v);
    } else if (fields[0].compare(0, 4, "gpio") == 0 && number(fields[0].substr(4), 50, 58, v)) {
        opts.camera_pin = int(v);
    } else {
        return bad();
    }
    if (n >= 1) {
        // The feedback line can't be the pad that triggers the camera, so "gpio54:54" is refused.
        if (!number(fields[1], 50, 58, v) || int(v) == opts.camera_pin) {
            return bad();
        }
        opts.camera_feedback_pin = int(v);
    }
    // A field is read only if its colon was there; for the rest opts keeps what it had. An empty
    // field in between is an error, not a way to skip it: "servo1::20" fails on the feedback pin.
    if (n >= 2) {
        if (!number(fields[2], 1, 1000, v)) {
            return bad();
        }
        opts.camera_feedback_delay_ms = unsigned(v);
    }
    if (n >= 3) {
        if (!number(fields[3], 0, 1, v)) {
            return bad();
        }
        opts.camera_feedback_level = int(v);
    }
    return 1;
}

// --esc-boot OUT:KIND[:FAULT][,...]: 1 taken, 0 not this option, -1 bad
// (error set).
int parse_esc_boot_option(const char *arg, const char *value, SimOptions &opts, std::string &error)
{
    if (strcmp(arg, "--esc-boot") != 0) {
        return 0;
    }
    if (value == nullptr) {
        error = "option --esc-boot needs a value";
        return -1;
    }
    // The calls to listed below pass 4 for KINDS and for FAULTS, so a word added to either list
    // needs the count changed there, and the error text as well.
    static const char *const KINDS[] = {"silabs", "atmel", "arm", "unknown"};
    static const char *const FAULTS[] = {"silent", "badcrc", "status", "late"};
    const auto listed = [](const std::string &t, const char *const *names, size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (t == names[i]) {
                return true;
            }
        }
        return false;
    };
    // The list is built here and given to opts only at the end, so a bad item changes nothing and
    // a repeated --esc-boot replaces the earlier list as a whole.
    std::vector<SimOptions::EscBoot> escs;
    std::string rest = value;
    while (true) {
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        std::string fields[3];
        unsigned n = 0;
        // A third colon ends this loop with n = 3 before fields[3] could be touched; the n <= 2
        // test below then refuses the item.
        for (char c : item) {
            if (c != ':') {
                fields[n] += c;
            } else if (++n >= 3) {
                break;
            }
        }
        // fields[0][0] is compared only once the size is known to be 1. "3:arm" gives n = 1 and
        // needs no fault, while "3:arm:" gives n = 2 with an empty fault that isn't in the list,
        // and is refused.
        bool ok = n >= 1 && n <= 2 && fields[0].size() == 1 && fields[0][0] >= '1' &&
                  fields[0][0] <= '8' && listed(fields[1], KINDS, 4) &&
                  (n == 1 || listed(fields[2], FAULTS, 4));
        // Each output may have one bootloader, so the new digit is compared with the items already
        // accepted from this list.
        for (const SimOptions::EscBoot &e : escs) {
            ok = ok && e.output != uint8_t(fields[0][0] - '0');
        }
        if (!ok) {
            error = std::string("bad value for --esc-boot: '") + value +
                    "' (OUT:KIND[:FAULT], OUT 1..8 once each, KIND silabs, atmel, arm or "
                    "unknown, FAULT silent, badcrc, status or late)";
            return -1;
        }
        escs.push_back({uint8_t(fields[0][0] - '0'), fields[1], fields[2]});
        if (comma == std::string::npos) {
            break;
        }
        // After a trailing comma rest is empty; it comes round once more as an item without a
        // colon and is refused.
        rest = rest.substr(comma + 1);
    }
    opts.esc_boots = escs;
    return 1;
}

// Handles --smart-battery itself and hands --rpm-pin and --wheel-encoders on to
// parse_wheel_signal_option. It returns 0 for other options before looking at value, so a null
// value is an error only for the three it owns.
int parse_battery_option(const char *arg, const char *value, SimOptions &opts, std::string &error)
{
    const bool signals = strcmp(arg, "--rpm-pin") == 0 || strcmp(arg, "--wheel-encoders") == 0;
    if (strcmp(arg, "--smart-battery") != 0 && !signals) {
        return 0;
    }
    if (value == nullptr) {
        error = std::string("option ") + arg + " needs a value";
        return -1;
    }
    if (signals) {
        return parse_wheel_signal_option(arg, value, opts, error);
    }
    std::string name = value;
    // 255 stands for "no @BUS given". The text can only yield 0 or 1, so it can't be confused with
    // a chosen bus.
    uint8_t bus = 255;
    const size_t at = name.find('@');
    if (at != std::string::npos) {
        const std::string b = name.substr(at + 1);
        // Comparing whole strings refuses "01" and an empty bus. For "sui@1", at is 3, bus becomes
        // 1 and name is cut back to "sui", which has to happen before parse_variant sees it.
        if (b != "0" && b != "1") {
            error = std::string("bad value for --smart-battery: '") + value + "' (bus 0 or 1)";
            return -1;
        }
        bus = uint8_t(b[0] - '0');
        name = name.substr(0, at);
    }
    // Parsed only to check the name: the variant is dropped, and opts keeps the name as text.
    SmartBatteryModel::Variant variant;
    if (!SmartBatteryModel::parse_variant(name.c_str(), variant)) {
        error = std::string("bad value for --smart-battery: '") + value +
                "' (generic, sui, neodesign, maxell or rotoye)";
        return -1;
    }
    opts.smart_battery = name;
    opts.smart_battery_bus = bus;
    return 1;
}
// ---- battery (end)

int parse_device_option(const char *arg, const char *value, SimOptions &opts, std::string &error)
{
    if (strcmp(arg, "--seed") != 0 && strcmp(arg, "--fault") != 0) {
        return 0;
    }
    if (value == nullptr) {
        error = std::string("option ") + arg + " needs a value";
        return -1;
    }
    if (strcmp(arg, "--seed") == 0) {
        char *end = nullptr;
        errno = 0;
        const unsigned long long seed = strtoull(value, &end, 10);
        // strtoull accepts a minus sign and wraps the value round, so -1 would become the largest
        // seed; hence the test for it. errno catches a number too large for the type, for which
        // strtoull returns its maximum with end at the terminator.
        if (*value == '\0' || *value == '-' || errno != 0 || *end != '\0') {
            error = std::string("bad value for --seed: '") + value + "'";
            return -1;
        }
        opts.seed = seed;
        return 1;
    }
    DeviceFault fault;
    if (!parse_device_fault(value, fault, error)) {
        return -1;
    }
    // Each --fault adds one entry, in the order given.
    opts.faults.push_back(fault);
    return 1;
}

// --led-chip KIND@BUS: false for an unknown kind or a bus other than 0, 1.
bool parse_led_chip(const char *value, SimOptions &opts)
{
    static const char *const KINDS[] = {"toshiba", "lp5562", "is31fl3195", "pca9685"};
    const std::string v = value;
    const size_t at = v.find('@');
    // at + 2 equal to the size means that exactly one character follows the @. "lp5562@1" has at =
    // 6 and size 8 and passes with bus 1; "lp5562@10" has size 9 and is refused.
    if (at == std::string::npos || at + 2 != v.size() || (v[at + 1] != '0' && v[at + 1] != '1')) {
        return false;
    }
    for (const char *k : KINDS) {
        if (v.compare(0, at, k) == 0 && strlen(k) == at) {
            opts.led_chip = k;
            opts.led_chip_bus = v[at + 1] - '0';
            return true;
        }
    }
    return false;
}

} // namespace

// opts is changed in place and not reset, so what it holds on entry stays unless an option
// replaces it. A later option overwrites an earlier single setting, while repeatable ones such as
// --fault, --can and --rangefinder add to their lists.
bool parse_sim_options(int argc, const char *const argv[], SimOptions &opts, std::string &error)
{
    // Tells a --serial0 that was typed from the constructor's default endpoint; --usb none may
    // silently override the default but not the user's choice.
    bool serial0_given = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // Moves i on to the option's value and hands it out. The next argument is taken whatever
        // it looks like, so a value with a leading minus, as in --home -35,149,580,0, needs no
        // special form.
        auto value = [&](const char *&out) {
            if (i + 1 >= argc) {
                error = std::string("option ") + arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        // The result is false every time, so a branch can report and leave with return bad(v).
        // Parsers that fill error themselves are followed by a plain return false, which keeps
        // their more exact message.
        auto bad = [&](const char *v) {
            error = std::string("bad value for ") + arg + ": '" + v + "'";
            return false;
        };
        const char *v = nullptr;
        // ---- battery (begin)
        const int battery =
            parse_battery_option(arg, i + 1 < argc ? argv[i + 1] : nullptr, opts, error);
        if (battery < 0) {
            return false;
        }
        // The helper only looked at the next argument, so i has to step over the value here;
        // otherwise the value would be read as the next option. The camera and ESC helpers below
        // work the same way.
        if (battery > 0) {
            i++;
            continue;
        }
        // ---- battery (end)
        const int camera =
            parse_camera_option(arg, i + 1 < argc ? argv[i + 1] : nullptr, opts, error);
        if (camera < 0) {
            return false;
        }
        if (camera > 0) {
            i++;
            continue;
        }
        const int esc_boot =
            parse_esc_boot_option(arg, i + 1 < argc ? argv[i + 1] : nullptr, opts, error);
        if (esc_boot < 0) {
            return false;
        }
        if (esc_boot > 0) {
            i++;
            continue;
        }
        const int device =
            parse_device_option(arg, i + 1 < argc ? argv[i + 1] : nullptr, opts, error);
        // Same convention as the helpers above, but this test also heads the if-chain, so the
        // branches below run only for options that no helper has claimed.
        if (device != 0) {
            if (device < 0) {
                return false;
            }
            i++;
            // ---- compass (begin)
        } else if (strcmp(arg, "--compass") == 0) {
            if (!value(v)) {
                return false;
            }
            if (!parse_compass_list(v, opts.compasses, error)) {
                return false;
            }
        } else if (strcmp(arg, "--compass-iron") == 0 || strcmp(arg, "--compass-mount") == 0 ||
                   strcmp(arg, "--compass-motor") == 0) {
            if (!value(v)) {
                return false;
            }
            using Kind = SimOptions::CompassError::Kind;
            SimOptions::CompassError e{};
            e.kind = strcmp(arg, "--compass-iron") == 0
                         ? Kind::IRON
                         : (strcmp(arg, "--compass-mount") == 0 ? Kind::MOUNT : Kind::MOTOR);
            // Angles within a turn; fields and interference within 5 G.
            const double limit = e.kind == Kind::MOUNT ? 180.0 : 5000.0;
            // Catches trailing text: "1:10,-20,30" makes sscanf return 4, while "1:10,-20,30x"
            // also fills tail, returns 5 and is refused. --gps-error and --gps-baseline below use
            // the same device.
            char tail = 0;
            // The chip number counts from 1. The limits are written as !(<=) so that NaN, which
            // %lf accepts, is refused as well.
            if (sscanf(v, "%u:%lf,%lf,%lf%c", &e.chip, &e.v[0], &e.v[1], &e.v[2], &tail) != 4 ||
                e.chip < 1 || e.chip > 8 || !(std::fabs(e.v[0]) <= limit) ||
                !(std::fabs(e.v[1]) <= limit) || !(std::fabs(e.v[2]) <= limit)) {
                return bad(v);
            }
            opts.compass_errors.push_back(e);
            // ---- compass (end)
            // ---- airspeed (begin)
        } else if (strcmp(arg, "--airspeed") == 0) {
            if (!value(v)) {
                return false;
            }
            if (!parse_airspeed_list(v, opts.airspeeds, error)) {
                return false;
            }
        } else if (strcmp(arg, "--analog") == 0) {
            if (!value(v)) {
                return false;
            }
            // Parsed only to check the list: the sensors are dropped, and opts keeps the text.
            std::vector<AnalogAirSensor> sensors;
            if (!parse_analog_air_list(v, sensors, error)) {
                return false;
            }
            opts.analog_air = v;
        } else if (strcmp(arg, "--flow") == 0) {
            if (!value(v)) {
                return false;
            }
            if (!parse_px4flow(v, opts.px4flow_address)) {
                return bad(v);
            }
            opts.px4flow = true;
        } else if (strcmp(arg, "--flow-mount") == 0) {
            double h = 0.0;
            if (!value(v)) {
                return false;
            }
            if (!parse_double(v, h) || !(h >= 0.05 && h <= 100.0)) {
                return bad(v);
            }
            opts.flow_mount_m = h;
        } else if (strcmp(arg, "--flow-gain") == 0) {
            if (!value(v)) {
                return false;
            }
            // parse_flow_gain gets the gains of opts directly; it writes them only when both
            // numbers are good.
            if (!parse_flow_gain(v, opts.flow_gain)) {
                return bad(v);
            }
        } else if (strcmp(arg, "--companion") == 0) {
            if (!value(v)) {
                return false;
            }
            if (!parse_companion_list(v, opts.companion)) {
                return bad(v);
            }
        } else if (strcmp(arg, "--companion-heading") == 0) {
            double h = 0.0;
            if (!value(v)) {
                return false;
            }
            if (!parse_double(v, h) || !(h >= -360.0 && h <= 360.0)) {
                return bad(v);
            }
            opts.companion_heading_deg = h;
            // 0 is as valid a heading as any other, so a flag is needed to tell a given 0 from the
            // option being absent, when the usage text promises the start heading.
            opts.companion_heading_given = true;
            // ---- airspeed (end)
            // --- barometers ---
        } else if (strcmp(arg, "--ms5611") == 0) {
            if (!value(v)) {
                return false;
            }
            if (strcmp(v, "0") != 0 && strcmp(v, "1") != 0) {
                return bad(v);
            }
            // v is known to be exactly "0" or "1" by now, so its first character is the whole bus
            // number.
            opts.ms5611_bus = v[0] - '0';
        } else if (strcmp(arg, "--lift") == 0) {
            if (!value(v)) {
                return false;
            }
            char *end = nullptr;
            // Three strtod calls in a row, each of which must move end and stop at its own
            // separator. "2.5:0.5@60" stops at the colon with offset 2.5, at the @ with rate 0.5
            // and at the terminator with start 60. ok skips the later calls once one has failed.
            opts.lift_offset_m = strtod(v, &end);
            bool ok = end != v && *end == ':';
            if (ok) {
                const char *rate = end + 1;
                opts.lift_rate_m_s = strtod(rate, &end);
                ok = end != rate && *end == '@';
            }
            if (ok) {
                const char *start = end + 1;
                opts.lift_start_s = strtod(start, &end);
                ok = end != start && *end == '\0';
            }
            // The isfinite tests are needed as NaN would slip past the > 10000 and < 0
            // comparisons. The rate must be above 0 even for a negative offset: it gives the
            // speed, not the direction.
            if (!ok || !std::isfinite(opts.lift_offset_m) || !std::isfinite(opts.lift_rate_m_s) ||
                !std::isfinite(opts.lift_start_s) || std::fabs(opts.lift_offset_m) > 10000.0 ||
                !(opts.lift_rate_m_s > 0.0) || opts.lift_start_s < 0.0) {
                return bad(v);
            }
            // Set last, so has_lift is raised only for a value that passed every check.
            opts.has_lift = true;
            // --- end barometers ---
            // ---- GPS (begin)
        } else if (strcmp(arg, "--gps-variant") == 0) {
            if (!value(v)) {
                return false;
            }
            if (strcmp(v, "m8") != 0 && strcmp(v, "f9") != 0 && strcmp(v, "m10") != 0) {
                return bad(v);
            }
            opts.gps_variant = v;
        } else if (strcmp(arg, "--gps-error") == 0) {
            if (!value(v)) {
                return false;
            }
            SimOptions::GpsError e{};
            char tail = 0;
            // A deviation of 0 is allowed. The entries go to the receivers in port order, and two
            // are the most that are kept, so a third --gps-error is refused.
            if (sscanf(v, "%lf:%lf:%lf%c", &e.h_m, &e.v_m, &e.vel_m_s, &tail) != 3 ||
                !(e.h_m >= 0.0 && e.h_m < 1000.0) || !(e.v_m >= 0.0 && e.v_m < 1000.0) ||
                !(e.vel_m_s >= 0.0 && e.vel_m_s < 100.0) || opts.gps_errors.size() >= 2) {
                return bad(v);
            }
            opts.gps_errors.push_back(e);
        } else if (strcmp(arg, "--gps-baseline") == 0) {
            if (!value(v)) {
                return false;
            }
            double b[3] = {0.0, 0.0, 0.0};
            char tail = 0;
            if (sscanf(v, "%lf:%lf:%lf%c", &b[0], &b[1], &b[2], &tail) != 3 ||
                !(std::fabs(b[0]) < 100.0 && std::fabs(b[1]) < 100.0 && std::fabs(b[2]) < 100.0)) {
                return bad(v);
            }
            opts.has_gps_baseline = true;
            // This i is the loop's own and hides the argument index, which must not move here.
            for (int i = 0; i < 3; i++) {
                opts.gps_baseline_m[i] = b[i];
            }
            // ---- GPS (end)
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            // The walk goes on after --help, so a bad option further along the line is still
            // reported as an error.
            opts.help = true;
        } else if (strcmp(arg, "--wipe") == 0) {
            opts.wipe = true;
        } else if (strcmp(arg, "--tones") == 0) {
            opts.tones = true;
        } else if (strcmp(arg, "--leds") == 0) {
            if (!value(v)) {
                return false;
            }
            // Exactly one character is asked for, so "08" and "10" are refused and v[0] alone
            // gives the output, counted from 1.
            if (strlen(v) != 1 || v[0] < '1' || v[0] > '8') {
                return bad(v);
            }
            opts.led_output = v[0] - '0';
        } else if (strcmp(arg, "--led-chip") == 0) {
            if (!value(v)) {
                return false;
            }
            if (!parse_led_chip(v, opts)) {
                return bad(v);
            }
        } else if (strcmp(arg, "--usb") == 0) {
            if (!value(v)) {
                return false;
            }
            if (strcmp(v, "host") != 0 && strcmp(v, "none") != 0) {
                return bad(v);
            }
            // Only stored here. What it means for serial port 0 is settled after the loop, because
            // --serial0 may still follow.
            opts.usb_host = strcmp(v, "host") == 0;
        } else if (strcmp(arg, "--pin-log") == 0) {
            if (!value(v)) {
                return false;
            }
            char *end = nullptr;
            const long gpio = strtol(v, &end, 10);
            // The limit is 58, one above that of parse_signal_pin, so the alarm's pad can be
            // logged as well as those of the servo outputs.
            if (*v == '\0' || *end != '\0' || gpio < 50 || gpio > 58) {
                return bad(v);
            }
            opts.pin_log = int(gpio);
        } else if (strcmp(arg, "--speedup") == 0) {
            if (!value(v)) {
                return false;
            }
            // 0 passes, as it asks for a run without pacing; only negative factors are refused.
            if (!parse_float(v, opts.speedup) || opts.speedup < 0) {
                return bad(v);
            }
        } else if (strcmp(arg, "--duration") == 0) {
            if (!value(v)) {
                return false;
            }
            // Unlike --speedup, 0 is refused here. A run without an end is asked for by leaving
            // the option out, and has_duration records which of the two it was.
            if (!parse_float(v, opts.duration_s) || opts.duration_s <= 0) {
                return bad(v);
            }
            opts.has_duration = true;
        } else if (strcmp(arg, "--home") == 0) {
            if (!value(v)) {
                return false;
            }
            if (!parse_home(v, opts.home)) {
                return bad(v);
            }
        } else if (strcmp(arg, "--state-dir") == 0) {
            if (!value(v)) {
                return false;
            }
            // An empty path, such as a quoted but unset shell variable gives, is refused here with
            // the option's name in the message. --defaults, --rc, --script and --truth do the
            // same.
            if (*v == '\0') {
                return bad(v);
            }
            opts.state_dir = v;
        } else if (strcmp(arg, "--defaults") == 0) {
            if (!value(v)) {
                return false;
            }
            if (*v == '\0') {
                return bad(v);
            }
            opts.defaults_file = v;
        } else if (strcmp(arg, "--rc") == 0) {
            if (!value(v)) {
                return false;
            }
            if (*v == '\0') {
                return bad(v);
            }
            opts.rc_script_file = v;
        } else if (strcmp(arg, "--script") == 0 || strcmp(arg, "--truth") == 0) {
            // ---- attitude estimation scenarios
            const bool script = strcmp(arg, "--script") == 0;
            if (!value(v)) {
                return false;
            }
            if (*v == '\0') {
                return bad(v);
            }
            (script ? opts.script_file : opts.truth_file) = v;
            // ---- end attitude estimation scenarios
        } else if (strcmp(arg, "--follow-target") == 0) {
            if (!value(v)) {
                return false;
            }
            if (*v == '\0') {
                return bad(v);
            }
            // Each --follow-target adds one more file to the list; an earlier one isn't replaced.
            opts.follow_targets.push_back(v);
        } else if (strcmp(arg, "--landing-target") == 0) {
            if (!value(v)) {
                return false;
            }
            if (!parse_landing_target(v, opts.landing_target, error)) {
                return false;
            }
            opts.has_landing_target = true;
        } else if (strcmp(arg, "--bind") == 0) {
            if (!value(v)) {
                return false;
            }
            if (*v == '\0') {
                return bad(v);
            }
            opts.bind_address = v;
        } else if (strcmp(arg, "--imu2") == 0) {
            if (!value(v)) {
                return false;
            }
            if (strcmp(v, "icm42688") == 0) {
                opts.imu2 = SimOptions::Imu2::ICM42688;
            } else if (strcmp(v, "icm42670") == 0) {
                opts.imu2 = SimOptions::Imu2::ICM42670;
            } else if (strcmp(v, "icm45686") == 0) {
                opts.imu2 = SimOptions::Imu2::ICM45686;
            } else {
                return bad(v);
            }
        } else if (strcmp(arg, "--frame") == 0) {
            if (!value(v)) {
                return false;
            }
            bool found = false;
            for (const auto &f : FRAMES) {
                if (strcmp(v, f.name) == 0) {
                    opts.frame = f.frame;
                    found = true;
                }
            }
            if (!found) {
                return bad(v);
            }
            // ---- rangefinder (begin)
        } else if (strcmp(arg, "--rangefinder") == 0) {
            RangefinderOption r;
            // The order matters: v is null until value has succeeded, so the parser has to come
            // second. --can and --can-fault follow the same pattern.
            if (!value(v) || !parse_rangefinder_option(v, r, error)) {
                return false;
            }
            opts.rangefinders.push_back(r);
            // ---- rangefinder (end)
        } else if (strcmp(arg, "--can") == 0) {
            CanPeerOption c;
            if (!value(v) || !parse_can_peer_option(v, c, error)) {
                return false;
            }
            opts.can_peers.push_back(c);
        } else if (strcmp(arg, "--can-fault") == 0) {
            CanPeerFault f;
            if (!value(v) || !parse_can_peer_fault(v, f, error)) {
                return false;
            }
            opts.can_faults.push_back(f);
        } else if (strcmp(arg, "--can-trace") == 0) {
            if (!value(v)) {
                return false;
            }
            opts.can_trace_file = v;
        } else if (strncmp(arg, "--serial", 8) == 0 && arg[8] >= '0' &&
                   arg[8] < char('0' + NUM_SERIAL_ENDPOINTS) && arg[9] == '\0') {
            if (!value(v)) {
                return false;
            }
            // The digit was checked against NUM_SERIAL_ENDPOINTS and must end the option, so
            // "--serial10" never gets here and arg[8] - '0' is a valid index: "--serial2" sets
            // serial[2].
            if (!parse_endpoint(v, opts.serial[arg[8] - '0'])) {
                return bad(v);
            }
            // Once true it stays true, even when later options name other ports.
            serial0_given = serial0_given || arg[8] == '0';
        } else {
            error = std::string("unknown option '") + arg + "'";
            return false;
        }
    }
    // One peer per kind and address; a fault needs its peer.
    for (size_t i = 0; i < opts.can_peers.size(); i++) {
        // j < i compares each pair of --can options once. KIND:1-4 and KIND:3 clash at address 3,
        // whereas the same address under two different kinds is allowed.
        for (size_t j = 0; j < i; j++) {
            if (opts.can_peers[i].kind != opts.can_peers[j].kind) {
                continue;
            }
            for (uint8_t a : opts.can_peers[i].addresses) {
                for (uint8_t b : opts.can_peers[j].addresses) {
                    if (a == b) {
                        error = "--can " + opts.can_peers[i].kind + ": address " +
                                std::to_string(a) + " is given twice";
                        return false;
                    }
                }
            }
        }
    }
    for (const CanPeerFault &f : opts.can_faults) {
        // A fault may stand before or after its --can on the command line, so the search has to
        // wait until all peers are known. Both the kind and the address must match.
        bool found = false;
        for (const CanPeerOption &c : opts.can_peers) {
            for (uint8_t a : c.addresses) {
                found = found || (c.kind == f.kind && a == f.address);
            }
        }
        if (!found) {
            error = "--can-fault: no --can " + f.kind + " at address " + std::to_string(f.address);
            return false;
        }
    }
    // Without a USB host the console has nowhere to go.
    if (!opts.usb_host) {
        // A typed --serial0 other than none contradicts --usb none and is an error; the default
        // endpoint is just switched off below.
        if (serial0_given && opts.serial[0].kind != SerialEndpoint::Kind::NONE) {
            error = "--usb none: serial port 0 is the USB console, --serial0 must be none";
            return false;
        }
        opts.serial[0].kind = SerialEndpoint::Kind::NONE;
    }
    // A serial rangefinder takes its port's wire from any endpoint.
    for (const RangefinderOption &r : opts.rangefinders) { // rangefinder
        // A serial_port above 0 marks a rangefinder on a serial wire. As this runs after the loop,
        // it wins over a --serialN for that port wherever the two stand on the line.
        if (r.serial_port > 0) {
            opts.serial[r.serial_port].kind = SerialEndpoint::Kind::NONE;
        }
    }
    return true;
}

// Returns the bytes of the file as they are stored, carriage returns included; check_defaults_text
// treats those as separators. text is cleared first but may hold a part of the file after a
// failure.
bool read_defaults_file(const std::string &path, std::string &text, std::string &error)
{
    constexpr size_t MAX_BYTES = 64 * 1024;
    text.clear();
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot read defaults file " + path + ": " + strerror(errno);
        return false;
    }
    char buf[4096];
    size_t n;
    // Reading stops soon after the limit is passed, so a huge file isn't loaded whole. 64 KiB is
    // 16 full buffers: a file of exactly that size gets one more read, which returns 0, and
    // passes; one byte more is appended, and the size test below refuses it.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && text.size() <= MAX_BYTES) {
        text.append(buf, n);
    }
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart, and it must be asked before fclose ends the stream.
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        error = "cannot read defaults file " + path;
        return false;
    }
    if (text.size() > MAX_BYTES) {
        error = "defaults file " + path + " is larger than 64 KiB";
        return false;
    }
    return true;
}

// Only checks: nothing is stored and text isn't changed. is_known decides whether a parameter name
// exists, and the first bad line ends the check with its number in error. An empty text passes.
bool check_defaults_text(const std::string &text, bool (*is_known)(const char *name),
                         std::string &error)
{
    size_t start = 0;
    // The loop header steps line_no, so lines skipped by continue still count and the number in an
    // error is the line's place in the file.
    for (unsigned line_no = 1; start < text.size(); line_no++) {
        size_t end = text.find('\n', start);
        // A last line without a newline ends where the text ends; start then becomes size + 1 and
        // the loop stops.
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Fields split as the firmware splits them: blanks, tabs, commas, "=".
        std::vector<std::string> fields;
        size_t pos = 0;
        while (pos < line.size()) {
            // Skipping to the next character that isn't a separator makes a run of them count as
            // one: "NAME = 3" gives the fields NAME and 3. Having the carriage return in the set
            // keeps it off the value in files with CRLF line ends, where parse_float would refuse
            // it.
            const size_t from = line.find_first_not_of(" \t,=\r", pos);
            if (from == std::string::npos) {
                break;
            }
            const size_t to = line.find_first_of(" \t,=\r", from);
            fields.push_back(
                line.substr(from, to == std::string::npos ? std::string::npos : to - from));
            pos = to == std::string::npos ? line.size() : to;
        }
        // The # is looked for at the start of the first field, so it may be indented. Later on a
        // line it is no comment: "NAME 1 # note" has four fields and is refused below.
        if (fields.empty() || fields[0][0] == '#') {
            continue;
        }
        const std::string where = "line " + std::to_string(line_no) + ": ";
        // A third field is allowed only if it is @READONLY; the mark is accepted here and not
        // passed on.
        if (fields.size() < 2 || fields.size() > 3 ||
            (fields.size() == 3 && fields[2] != "@READONLY")) {
            error = where + "expected NAME VALUE";
            return false;
        }
        if (!is_known(fields[0].c_str())) {
            error = where + "unknown parameter " + fields[0];
            return false;
        }
        // Only the result of the parse matters; the number itself is dropped.
        float value;
        if (!parse_float(fields[1].c_str(), value)) {
            error = where + "bad value '" + fields[1] + "' for " + fields[0];
            return false;
        }
    }
    return true;
}

} // namespace sim
