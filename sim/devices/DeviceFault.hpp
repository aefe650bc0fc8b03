// A fault injected into one simulated device (a sensor chip, a GPS
// receiver, the battery pack, the RPM sensor or a wheel encoder), from a test or from
// halvark-sim's --fault option and HALVARK_SIM_FAULTS.
//
// Text form: DEVICE:KIND[=ARG][@T[+D]]
//   DEVICE  a sensor chip ("bmi270", "icm42688", "icm42670", "icm45686",
//           "bmp280", "lps22h", "ms5611", "lis3mdl", "bmm150", "qmc5883l",
//           "rm3100", "ist8310", "ist8308", "hmc5883", "mmc3416", "ak09916",
//           "ak09918", "ak09915"; the airspeed chips "ms4525", "ms5525",
//           "sdp31", "sdp32", "sdp33", "asp5033" (stop, freeze, noise);
//           "waterspeed" (the NMEA speed log: stop, garble = bad checksums,
//           hold=KMH a fixed speed); "windvane" (the NMEA wind sensor: stop,
//           garble); "cxof", "upflow" (the serial flow modules: stop,
//           noise); "companion" (the visual-odometry companion: stop,
//           noise, reset = its frame restarts where it is, reset counter
//           + 1, once, at T; quality=N its quality figure, -1..100);
//           "landing-target", "irlock" (the cameras of --landing-target:
//           stop = nothing seen, the IR-LOCK chip reads 0xFF; freeze;
//           noise);
//           "gps1", "gps2" the GPS receivers on the first and
//           second port given --serialN gps) with the kinds
//           stop            the chip stops answering (SPI reads 0xFF)
//           freeze          the chip keeps sending its last sample
//           reg=ADDR:VALUE  register ADDR (bank 0) takes VALUE, once, at T
//           fifo            the FIFO is corrupted once, at T
//           noise=FACTOR    the white noise is FACTOR times larger
//           IMU chips only ("bmi270", "icm42688", "icm42670", "icm45686"):
//           gyro=AXIS:DEG_S the gyro reads DEG_S deg/s more about the
//                           board's AXIS (x, y or z; |DEG_S| <= 1000)
//           GPS receivers only:
//           nofix           no fix is reported
//           baud=RATE       the receiver's line rate becomes RATE, once, at T
//           jump=METRES     the GPS position moves METRES north (World
//                           GPS jump)
//           nak=ID          a setting of message ID (class << 8 | id) or a
//                           key-value key ID is refused (ACK-NAK)
//           ignore=ID       polls of message ID get no answer
//           acc=H[:V:S]     the receiver reports a horizontal accuracy of
//                           H m (and vertical V m, speed S m/s) instead of
//                           its own figures; its fix is no worse
//           "battery" (the pack behind the power and smart batteries):
//           offset=VOLTS    the terminal voltage moves by VOLTS
//           sag=OHMS        OHMS more series resistance (a sudden sag)
//           soc=FRACTION    the state of charge is set, once, at T
//           disconnect      0 V and no current
//           "rpm" (the pulses on --rpm-pin):
//           bounce          each edge bounces: two more edges 20 µs on
//           dropout         no pulses
//           "wheelenc", "wheelenc2" (the left and right encoders):
//           skip=N          N edges go unseen (one in eight from T),
//                           each a skipped phase to a decoder
//           miss=N          the next N pulses of line A are lost
//                           (two edges each), once, at T
//           rangefinders ("tf02", "tfmini", "tf03", "lightware",
//           "maxsonar-lv", "nmea", "analog", "analog-inverted",
//           "analog-hyperbolic", "maxsonar-i2cxl", "tfmini-plus",
//           "teraranger-i2c", "sf20", "sf20-legacy", as
//           --rangefinder names them) take stop,
//           freeze and noise=FACTOR and
//           far             nothing within reach (the device's "no target")
//           near            a target below the device's minimum
//           noecho          running, but no target: no frame, no echo
//           "world" (the vehicle's surroundings):
//           collision       an obstacle: the vehicle cannot move over the
//                           ground (it may still turn on the spot)
//           slip=FRACTION   that fraction of the wheels' grip is lost (0..1)
//           current=M_S     a water current of M_S towards north (-10..10)
//           wind=M_S        a mean wind of M_S from north (0..60)
//           "sdcard" (the microSD card on SPI3):
//           readerr=N       the next N block reads fail with the card's
//                           data-error token, once, at T
//   @T      from T simulated seconds on (default 0)
//   +D      for D seconds (default: to the end of the run); not for the
//           one-off kinds (reg, fifo, soc, skip, miss, baud, readerr)
// Numbers are decimal, ADDR and VALUE also 0x-prefixed hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct DeviceFault {
    enum class Kind : uint8_t {
        STOP,
        FREEZE,
        REG,
        FIFO,
        NOISE,
        OFFSET,
        SAG,
        SOC,
        DISCONNECT,
        BOUNCE,
        DROPOUT,
        SKIP,
        MISS,
        NOFIX,
        BAUD,
        JUMP,
        NAK,
        IGNORE,
        COLLISION,
        SLIP,
        CURRENT,
        WIND,
        GARBLE,
        HOLD,
        FAR,
        NEAR,
        NOECHO,
        GYRO,
        READERR,
        RESET,
        QUALITY,
        ACC,
    };
    std::string device;
    Kind kind = Kind::STOP;
    uint8_t reg = 0;          // REG: register address
    uint8_t value = 0;        // REG: the value it takes
    double factor = 1.0;      // NOISE: noise multiplier (>= 0); OFFSET V, SAG Ω, HOLD km/h,
                              // QUALITY percent,
                              // SOC 0..1, SKIP, MISS and READERR the count; JUMP metres
    uint32_t code = 0;        // BAUD: the rate; NAK, IGNORE: message or key id; GYRO: axis 0-2
                              // (GYRO: factor the step in deg/s)
    // ACC: the reported horizontal and vertical accuracy (m) and speed
    // accuracy (m/s); a negative one keeps the receiver's own.
    double accuracy[3] = {-1.0, -1.0, -1.0};
    uint64_t start_us = 0;    // simulated time it starts
    uint64_t duration_us = 0; // 0: to the end of the run

    // Whether a one-off kind (it happens once, at its start).
    bool one_off() const
    {
        return kind == Kind::REG || kind == Kind::FIFO || kind == Kind::SOC || kind == Kind::SKIP ||
               kind == Kind::MISS || kind == Kind::BAUD || kind == Kind::READERR ||
               kind == Kind::RESET;
    }
    // Whether a lasting fault holds at now_us.
    bool active_at(uint64_t now_us) const
    {
        return now_us >= start_us && (duration_us == 0 || now_us - start_us < duration_us);
    }
};

// Whether device is one of the simulated rangefinders.
bool is_rangefinder_device(const std::string &device);

// The device names a fault may name.
extern const char *const FAULT_DEVICES[];
extern const unsigned NUM_FAULT_DEVICES;

// Parses one spec. False with a one-line reason in error for a bad one
// (unknown device or kind, bad number, a duration on a one-off fault).
[[nodiscard]] bool parse_device_fault(const char *text, DeviceFault &fault, std::string &error);

// Parses a comma-separated list of specs (HALVARK_SIM_FAULTS), appending
// to faults; empty items are skipped. False at the first bad one.
[[nodiscard]] bool parse_device_fault_list(const char *text, std::vector<DeviceFault> &faults,
                                           std::string &error);

} // namespace sim
