// A fault injected into one simulated sensor chip, from a test or from
// halvark-sim's --fault option and HALVARK_SIM_FAULTS.
//
// Text form: DEVICE:KIND[=ARG][@T[+D]]
//   DEVICE  a board device name ("bmi270", "icm42688", "icm42670",
//           "icm45686", "bmp280", "lps22h", "ms5611")
//   KIND    stop            the chip stops answering (SPI reads 0xFF)
//           freeze          the chip keeps sending its last sample
//           reg=ADDR:VALUE  register ADDR (bank 0) takes VALUE, once, at T
//           fifo            the FIFO is corrupted once, at T
//           noise=FACTOR    the white noise is FACTOR times larger
//   @T      from T simulated seconds on (default 0)
//   +D      for D seconds (default: to the end of the run); only for
//           stop, freeze and noise, the others happen once
// Numbers are decimal, ADDR and VALUE also 0x-prefixed hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct DeviceFault {
    enum class Kind : uint8_t { STOP, FREEZE, REG, FIFO, NOISE };
    std::string device;
    Kind kind = Kind::STOP;
    uint8_t reg = 0;          // REG: register address
    uint8_t value = 0;        // REG: the value it takes
    double factor = 1.0;      // NOISE: noise multiplier (>= 0)
    uint64_t start_us = 0;    // simulated time it starts
    uint64_t duration_us = 0; // 0: to the end of the run

    // Whether a lasting fault (stop, freeze, noise) holds at now_us.
    bool active_at(uint64_t now_us) const
    {
        return now_us >= start_us && (duration_us == 0 || now_us - start_us < duration_us);
    }
};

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
