// The part every simulated magnetometer on I2C shares: the World's
// body-frame field (sensor_truth(): the magnetic model's field plus the
// injected compass interference) turned into what one chip measures, and a
// register file addressed the usual way (a write phase sets the register
// pointer and writes from it, a read phase reads from it, the pointer
// advancing after each byte).
//
// What a chip measures at an instant, in milligauss, in this order:
//   f  = truth field (body frame) + motor interference x pack current
//   f  = soft iron (3x3) f + hard iron          (board frame: a calibration
//                                                finds offsets = -hard iron)
//   f  = mount^T f                               (an extra mount rotation)
//   f  = f (1 + scale error), plus white noise (noise_sd_mg, seeded)
//   chip = board_to_chip f                       (the chip's own axes)
// board_to_chip is the mounting that, through its driver's conversion and
// the probe row's rotation, gives the board frame back: default errors
// publish the truth.
//
// Faults (SensorModel, kind COMPASS): stop (no acknowledge), freeze (the
// last measurement repeats), a register corrupted once, a noise burst.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/SensorModel.hpp"

#include <functional>

namespace sim {

// The errors of one simulated magnetometer, in the board frame (mG).
struct MagErrors {
    Vec3 hard_iron_mg;
    double soft_iron[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double scale_error = 0.0; // relative: 0.01 reads 1 % high
    double noise_sd_mg = 0.0;
    Vec3 motor_mg_per_a;          // field added per ampere of pack current
    double mount_roll_deg = 0.0;  // extra mount rotation (sensor to board),
    double mount_pitch_deg = 0.0; // applied roll, then pitch, then yaw
    double mount_yaw_deg = 0.0;
};

class MagModel : public SensorModel, public I2cDeviceModel {
public:
    // board_to_chip: a signed axis permutation (rows: chip axes).
    MagModel(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
             uint64_t run_seed, const int board_to_chip[3][3]);

    void set_errors(const MagErrors &errors) { _errors = errors; }
    const MagErrors &errors() const { return _errors; }
    // The pack current (A) the motor interference scales with; empty: no
    // current.
    void set_current_source(std::function<double()> current_a) { _current_a = current_a; }

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

    // The register's value as the chip holds it (tests).
    uint8_t reg(uint8_t addr) const { return _regs[addr]; }

protected:
    // What the chip measures at t_us, mG in the chip's axes (the last
    // measurement while frozen).
    Vec3 measure_chip_mg(uint64_t t_us);

    // Brings conversions up to now_us.
    virtual void run_to(uint64_t now_us) = 0;
    // A register write (the chip decides what it keeps) and read (side
    // effects such as clearing data-ready). The pointer's next value.
    virtual void write_reg(uint8_t addr, uint8_t value) = 0;
    virtual uint8_t read_reg(uint8_t addr) { return _regs[addr]; }
    virtual uint8_t next_address(uint8_t addr) const { return uint8_t(addr + 1); }
    // Register address as the chip decodes the pointer byte.
    virtual uint8_t decode_pointer(uint8_t byte) const { return byte; }
    void on_register_fault(uint8_t reg, uint8_t value) override { _regs[reg] = value; }
    void on_fifo_fault() override {}

    uint8_t _regs[256] = {};

private:
    MagErrors _errors;
    int _board_to_chip[3][3];
    std::function<double()> _current_a;
    Vec3 _last_chip_mg;
    bool _have_last = false;
    uint8_t _pointer = 0;
};

// Rounds and limits v to a signed range.
long clamp_round(double v, long lo, long hi);

} // namespace sim
