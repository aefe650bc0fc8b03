// The part every simulated IMU chip shares: a gyro and an accelerometer
// on one die, mounted on the board in a fixed way, with the errors of
// SensorModel drawn per chip, answering on SPI.
//
// Mounting: the chip's axes as a signed permutation of the board's
// (chip = mount · board). A reading is the truth's body rate and specific
// force taken into the chip's axes, then through the drawn errors; noise
// per sample follows the chip's noise density at its current sample rate
// (sd = density · sqrt(rate / 2), the noise in the Nyquist band).
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/board/SpiDeviceModel.hpp"
#include "sim/devices/SensorModel.hpp"

namespace sim {

// Chip axis i is sign[i] times board axis axis[i].
struct ImuMount {
    uint8_t axis[3];
    int8_t sign[3];

    Vec3 board_to_chip(const Vec3 &b) const;
    Vec3 chip_to_board(const Vec3 &c) const;
};

// Error bounds of an IMU, per axis; densities per root hertz.
struct ImuErrorSpec {
    double gyro_bias_max_rad_s;
    double accel_bias_max_m_s2;
    double scale_max;
    double misalign_max_rad;
    double gyro_noise_density;  // rad/s/sqrt(Hz)
    double accel_noise_density; // m/s²/sqrt(Hz)
};

class ImuModel : public SensorModel, public SpiDeviceModel {
public:
    // What the chip measures at one instant, in its own axes.
    struct Reading {
        Vec3 gyro_rad_s;
        Vec3 accel_m_s2;
        double temperature_c;
    };

    ImuModel(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
             uint64_t run_seed, const ImuMount &mount, const ImuErrorSpec &spec);

    // Every error zero: readings are the truth (tests).
    void set_ideal();
    // Replaces the drawn errors (chip axes); the noise follows the rate.
    void set_gyro_errors(const AxisErrors &e);
    void set_accel_errors(const AxisErrors &e);
    const AxisErrors &gyro_errors() const { return _gyro; }
    const AxisErrors &accel_errors() const { return _accel; }
    const ImuMount &mount() const { return _mount; }

protected:
    // The reading at t_us; a frozen chip repeats its last one.
    Reading read_at(uint64_t t_us);
    // The per-sample noise follows rate_hz from now on.
    void set_sample_rate_hz(double rate_hz);

private:
    ImuMount _mount;
    double _gyro_density;
    double _accel_density;
    AxisErrors _gyro;
    AxisErrors _accel;
    Reading _last{};
};

} // namespace sim
