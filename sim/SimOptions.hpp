// Command-line options of halvark-sim, the firmware on the simulated board.
//
// parse_sim_options() turns argv into a SimOptions record or a one-line
// error; main() prints the error and exits with status 2. The option set is
// stable: later simulator features read these fields, they do not add
// parsing of their own.
#pragma once

#include "sim/devices/DeviceFault.hpp"
#include "sim/devices/can/CanPeerOption.hpp"
#include "sim/devices/irlock/LandingTargetOption.hpp"
#include "sim/devices/rangefinder/RangefinderOption.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Where a simulated serial port's bytes go on the host.
struct SerialEndpoint {
    enum class Kind : uint8_t {
        NONE,       // port present on the board, nothing attached
        TCP,        // a TCP server on bind_address:port, one client at a time
        PTY,        // a pseudo-terminal, its path printed at start
        GPS,        // the simulated GPS receiver
        ESC,        // the simulated ESCs' shared telemetry wire (115200 8N1)
        WATERSPEED, // a boat's NMEA speed log (4800 baud)
        WINDVANE,   // an NMEA wind sensor (MWV, 4800 baud)
        SBUS_OUT,   // a receiver of the board's SBUS output (100000 8E2)
        CXOF,       // a CXOF optical-flow module (19200 baud)
        UPFLOW,     // an UPFLOW optical-flow module (19200 baud)
        COMPANION,  // a companion computer's visual odometry (MAVLink 2, 921600)
    };
    Kind kind = Kind::NONE;
    uint16_t port = 0; // TCP only
};

enum class Frame : uint8_t { ROVER, SKID, OMNI, BOAT, SAILBOAT, BALANCEBOT };

struct Home {
    double lat_deg = -35.0;   // latitude, degrees north (-90..90)
    double lon_deg = 149.0;   // longitude, degrees east (-180..180)
    float alt_m = 580.0f;     // altitude above mean sea level, metres
    float heading_deg = 0.0f; // initial heading, degrees (0..360)
};

constexpr unsigned NUM_SERIAL_ENDPOINTS = 4;

// One simulated chip on an I2C bus: its name, the firmware's I2C bus (0 or
// 1) and its 7-bit address.
struct I2cChip {
    std::string chip;
    uint8_t bus = 0;
    uint8_t address = 0;
};

// ---- compass (begin)
// One simulated magnetometer ("lis3mdl", "bmm150", ...).
using CompassChip = I2cChip;
// The chips --compass names. The default is the board's own: a LIS3MDL at
// 0x1C and a BMM150 at 0x10 on bus 0.
extern const char *const DEFAULT_COMPASS_LIST;
// Parses a comma-separated list of CHIP[@BUS:ADDR] (ADDR hex or decimal;
// default bus 0 and the chip's probe address), or "none". False with a
// one-line reason in error for a bad one.
[[nodiscard]] bool parse_compass_list(const char *text, std::vector<CompassChip> &chips,
                                      std::string &error);
// ---- compass (end)

// ---- airspeed (begin)
// One simulated differential-pressure chip ("ms4525", "ms5525", "sdp31",
// "sdp32", "sdp33", "asp5033").
using AirspeedChip = I2cChip;
// Parses a comma-separated list of CHIP[@BUS:ADDR] (default bus 0 and the
// chip's address). False with a one-line reason in error for a bad one.
[[nodiscard]] bool parse_airspeed_list(const char *text, std::vector<AirspeedChip> &chips,
                                       std::string &error);
// ---- airspeed (end)

struct SimOptions {
    float speedup = 1.0f;    // 1 = real time, 0 = as fast as possible
    float duration_s = 0.0f; // simulated seconds to run; 0 = until SIGINT
    bool has_duration = false;
    Home home;
    std::string state_dir = "state"; // flash, SD card and backup registers
    int led_output = 0;              // --leds OUT: a NeoPixel string's changes (1..8; 0 none)
    bool tones = false;              // --tones: print the buzzer's notes at the end
    // --led-chip KIND@BUS: an I2C LED chip ("toshiba", "lp5562",
    // "is31fl3195", "pca9685"; empty for none) on I2C bus 0 or 1.
    std::string led_chip;
    int led_chip_bus = 0;
    int pin_log = 0;   // --pin-log GPIO: the pad's level changes (50..58; 0 none)
    // --usb host|none: whether a host is at the other end of the board's
    // USB port (default host). Without one the USB device never becomes
    // active, so serial port 0, the USB console, has no endpoint, as on a
    // board powered from its power module alone.
    bool usb_host = true;
    bool wipe = false; // start from erased flash and an empty card
    SerialEndpoint serial[NUM_SERIAL_ENDPOINTS];
    std::string defaults_file;  // parameter defaults, empty for none
    std::string rc_script_file; // scripted RC receiver (--rc), empty for none
    std::string script_file;    // scenario script (--script), empty for none
    std::string truth_file;     // ground truth CSV at 100 Hz (--truth), empty for none
    // --follow-target FILE, repeatable: scripted bodies speaking MAVLink
    // (sim/world/FollowTargetBody.hpp gives the script).
    std::vector<std::string> follow_targets;
    // --landing-target N,E[,KEY=VALUE...]: a dock and the cameras that
    // look for it (sim/devices/irlock/LandingTargetOption.hpp).
    bool has_landing_target = false;
    LandingTargetOption landing_target;
    std::string bind_address = "127.0.0.1";
    Frame frame = Frame::ROVER;
    // The InvenSense chip on SPI2 behind PC3 (--imu2): the ICM-42688, or an
    // ICM-42670 or ICM-45686 in its place.
    enum class Imu2 : uint8_t { ICM42688, ICM42670, ICM45686 };
    Imu2 imu2 = Imu2::ICM42688;
    bool help = false;
    // The sensor chips' errors and noise: each chip draws from its own
    // stream, derived from this seed and its device name.
    uint64_t seed = 1;
    // Faults injected into sensor chips (--fault, HALVARK_SIM_FAULTS).
    std::vector<DeviceFault> faults;
    // --- barometers ---
    // The firmware's I2C bus (0 or 1) carrying an MS5611 at 0x77
    // (--ms5611 BUS); -1: none.
    int ms5611_bus = -1;
    // The World's altitude hook (--lift OFFSET:RATE@T): from T seconds the
    // vehicle rises (or sinks) to OFFSET metres above home at RATE m/s.
    bool has_lift = false;
    double lift_offset_m = 0.0;
    double lift_rate_m_s = 1.0;
    double lift_start_s = 0.0;
    // --- end barometers ---
    // ---- compass (begin)
    // --compass LIST: the magnetometer chips on the I2C buses, in order.
    std::vector<CompassChip> compasses;
    // Errors of the Nth chip of the list (1-based), each a vector: a chip
    // without one has none.
    //   --compass-iron N:X,Y,Z    hard iron, board frame, mG
    //   --compass-mount N:R,P,Y   extra mount rotation, degrees (roll, pitch,
    //                             then yaw)
    //   --compass-motor N:X,Y,Z   motor interference, board frame, mG per A
    //                             of pack current
    struct CompassError {
        enum class Kind : uint8_t { IRON, MOUNT, MOTOR };
        Kind kind;
        unsigned chip;
        double v[3];
    };
    std::vector<CompassError> compass_errors;
    std::vector<AirspeedChip> airspeeds; // --airspeed, default none
    std::string analog_air;              // --analog list, checked when parsed
    // --flow-mount H: the flow module's height above the ground at rest,
    // metres (0.05..100, default 0.5).
    double flow_mount_m = 0.5;
    // --flow-gain X,Y: what the flow module reports per unit of the
    // ground's true angular motion about its X and Y axes (0.1..10 each,
    // default 1,1): a module whose scale is off, for its calibration.
    double flow_gain[2] = {1.0, 1.0};
    // --flow px4flow[@ADDR]: a PX4Flow camera on I2C bus 1 at ADDR (7-bit,
    // 0x08..0x77, default 0x42); off by default.
    bool px4flow = false;
    uint8_t px4flow_address = 0x42;
    // --companion LIST: what the companion on a port given "companion"
    // sends, comma-separated pose, speed, delta, odometry each with an optional
    // @HZ (0.1..400, default 30); empty: pose.
    struct CompanionStream {
        enum class Kind : uint8_t { POSE, SPEED, DELTA, ODOMETRY };
        Kind kind;
        double rate_hz;
    };
    std::vector<CompanionStream> companion;
    // --companion-heading DEG: the companion frame's x axis, degrees from
    // north (-360..360); without it, the vehicle's heading at the start.
    bool companion_heading_given = false;
    double companion_heading_deg = 0.0;
    // ---- compass (end)
    // ---- battery (begin)
    // --smart-battery VARIANT[@BUS]: a smart battery at 0x0B; empty for
    // none. bus 0 or 1, 255 for the variant's BATT_I2C_BUS default.
    std::string smart_battery;
    uint8_t smart_battery_bus = 255;
    // --rpm-pin PIN[:HZ|:wind]: RPM pulses on GPIO pin 50..57, one a
    // left-wheel revolution (or HZ pulses a second, or one a turn of a cup
    // anemometer in the apparent wind); -1 none.
    int rpm_pin = -1;
    double rpm_hz = 0.0;
    bool rpm_wind = false;
    // --wheel-encoders A:B[,A:B]: quadrature encoders on the left (and
    // right) wheel, lines A and B on GPIO pins 50..57; -1 none.
    int encoder_pins[2][2] = {{-1, -1}, {-1, -1}};
    // ---- battery (end)
    // --camera TRIGGER[:FEEDBACK_PIN[:DELAY_MS[:LEVEL]]]: a still camera on
    // servo output N ("servoN", 1..8) or a relay's GPIO pad ("gpioP",
    // 50..58), answering each shot with its hot-shoe LEVEL on
    // FEEDBACK_PIN DELAY_MS later (default 30 ms, level 1); none by default.
    int camera_output = -1;
    int camera_pin = -1;
    int camera_feedback_pin = -1;
    unsigned camera_feedback_delay_ms = 30;
    int camera_feedback_level = 1;
    // --esc-boot OUT:KIND[:FAULT][,...]: the bootloader of the ESC on servo
    // output OUT (1..8), each output once: KIND silabs, atmel, arm or
    // unknown (a signature no host knows); FAULT silent, badcrc, status or
    // late. None by default.
    struct EscBoot {
        uint8_t output; // 1..8
        std::string kind;
        std::string fault; // "" none
    };
    std::vector<EscBoot> esc_boots;
    // ---- GPS (begin)
    // --gps-variant m8|f9|m10: the receivers' generation (default m8).
    std::string gps_variant = "m8";
    // --gps-error H:V:VEL, once per receiver in port order: the standard
    // deviations of the horizontal and vertical position (m) and velocity
    // (m/s) errors; a receiver without one keeps the model's defaults.
    struct GpsError {
        double h_m, v_m, vel_m_s;
    };
    std::vector<GpsError> gps_errors;
    // --gps-baseline X:Y:Z: gps1 is a moving-baseline base and gps2 its
    // rover, whose antenna is X forward, Y right, Z down of the base's (m,
    // body frame); use with --gps-variant f9.
    bool has_gps_baseline = false;
    double gps_baseline_m[3] = {0.0, 0.0, 0.0};
    // ---- GPS (end)
    // ---- rangefinder (begin)
    // --rangefinder MODEL@WHERE[,...], repeatable; a serial one replaces
    // its port's endpoint.
    std::vector<RangefinderOption> rangefinders;
    // ---- rangefinder (end)
    // --can KIND[:ADDRESSES], repeatable: peers on the CAN bus.
    std::vector<CanPeerOption> can_peers;
    // --can-fault, repeatable.
    std::vector<CanPeerFault> can_faults;
    // --can-trace FILE: every bus frame; empty for none.
    std::string can_trace_file;

    SimOptions();
};

// Parses argv[1..argc-1] into opts. Returns true on success; on failure
// returns false with a one-line message in error, and opts is unspecified.
[[nodiscard]] bool parse_sim_options(int argc, const char *const argv[], SimOptions &opts,
                                     std::string &error);

// The environment variable holding more fault specs, comma-separated.
constexpr const char *FAULTS_ENV = "HALVARK_SIM_FAULTS";

// Appends the faults of a HALVARK_SIM_FAULTS value (null: none) to opts;
// false with a one-line message in error at a bad spec.
[[nodiscard]] bool add_env_faults(const char *value, SimOptions &opts, std::string &error);

// The text printed for --help.
const char *sim_usage();
// Its lines before the CAN options.
const char *sim_usage_head();

// Reads the parameter defaults file ("NAME VALUE" lines) into text; false
// with a one-line message in error when it cannot be read or is larger
// than the 64 KiB the board's parameter area could ever need.
[[nodiscard]] bool read_defaults_file(const std::string &path, std::string &text,
                                      std::string &error);

// Checks every line of a defaults text: blank lines and lines starting with
// '#' are skipped; the others must be "NAME VALUE" or "NAME VALUE
// @READONLY" with a known name (is_known) and a number as value. False
// with "line N: ..." in error at the first bad line, so a typing mistake
// does not pass unnoticed.
[[nodiscard]] bool check_defaults_text(const std::string &text, bool (*is_known)(const char *name),
                                       std::string &error);

const char *frame_name(Frame frame);

} // namespace sim
