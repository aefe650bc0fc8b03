// A PX4Flow optical-flow camera on an I2C bus (7-bit address 0x42 plus
// the address its switches add), looking down from a mount height over
// flat ground, as its maker describes the I2C interface:
//
// - A write of one byte sets the register pointer; reads stream from it.
// - 0x00: the 22-byte frame of the latest image (all little-endian): frame
//   count (uint16), pixel flow sums X and Y (int16, left 0 here), the
//   velocity over the ground X and Y (int16, mm/s), quality (int16,
//   0..255), gyro rates X, Y, Z (int16, left 0), gyro range (uint8),
//   time since the last sonar reading (uint8, ms), ground distance
//   (int16, mm).
// - 0x16: the 25-byte integral frame since the last time it was read:
//   frames integrated (uint16), flow integrals X and Y (int16, 1e-4 rad),
//   gyro integrals X, Y, Z (int16, 1e-4 rad), integration time (uint32,
//   µs), time since the last sonar reading (uint32, µs), ground distance
//   (int16, mm), gyro temperature (int16, 0.01 °C), quality (uint8,
//   0..255). Setting the pointer to 0x16 takes the integrals and starts
//   new ones.
//
// The camera takes an image every FRAME_US. Each frame adds the ground's
// angular motion over it in body axes, X = w_x - v_y / h, Y = w_y + v_x / h
// (w the body rate, v the camera's velocity over flat ground in body axes,
// h its height; the form the estimator's flow model predicts), times a
// per-axis gain, plus white noise of NOISE_SD_RAD_S a frame; and the body
// rates plus GYRO_NOISE_SD_RAD_S. Integrals carry their sub-count
// remainder to the next read so their mean is the true motion. Frames are
// integrated lazily when the bus touches the camera and every
// KEEPALIVE_US from a kernel event, so no frame is older than the truth
// history holds.
//
// Faults (DeviceFault, device "px4flow"): stop (no acknowledge), noise.
//
// Bus-model context for the I2C calls (no kernel calls, no waits); start()
// in kernel context.
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/SensorModel.hpp"

#include <cstdint>

namespace sim {

class Px4FlowModel : public SensorModel, public I2cDeviceModel {
public:
    static constexpr uint8_t BASE_ADDRESS = 0x42;
    static constexpr uint8_t REG_FRAME = 0x00;
    static constexpr uint8_t REG_INTEGRAL_FRAME = 0x16;
    static constexpr unsigned FRAME_LEN = 22;
    static constexpr unsigned INTEGRAL_FRAME_LEN = 25;
    static constexpr uint32_t FRAME_US = 5000; // 200 images a second
    static constexpr uint32_t KEEPALIVE_US = 40000;
    static constexpr double RAD_PER_COUNT = 1.0e-4;
    static constexpr double NOISE_SD_RAD_S = 0.05;
    static constexpr double GYRO_NOISE_SD_RAD_S = 0.005;
    static constexpr uint8_t QUALITY = 200;

    // height_m: above the ground at rest; clock and truth borrowed.
    Px4FlowModel(double height_m, const VirtualClockPort &clock, const TruthHistory &truth,
                 uint64_t run_seed);

    void set_gain(double gain_x, double gain_y)
    {
        _gain_x = gain_x;
        _gain_y = gain_y;
    }
    // Keeps the frames integrated from a kernel event every KEEPALIVE_US.
    void start(uint64_t at_us);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

    // Integrates every frame whose instant passed by t_us.
    void advance(uint64_t t_us);

private:
    void on_register_fault(uint8_t, uint8_t) override {}
    void on_fifo_fault() override {}
    void take_integral_frame();
    void take_frame();
    int16_t take_counts(double rad, double &remainder);

    double _height_m;
    double _gain_x = 1.0;
    double _gain_y = 1.0;
    SampleClock _frames;
    bool _started = false;
    // Since the last integral read: rad, and the remainders below a count.
    double _flow_rad[2] = {0.0, 0.0};
    double _gyro_rad[3] = {0.0, 0.0, 0.0};
    double _flow_rem[2] = {0.0, 0.0};
    double _gyro_rem[3] = {0.0, 0.0, 0.0};
    uint16_t _integral_frames = 0;
    uint32_t _integral_us = 0;
    uint16_t _frame_count = 0;
    double _height_now_m = 0.0;
    double _v_body_m_s[2] = {0.0, 0.0};
    // What reads stream: the register file from the pointer.
    uint8_t _regs[FRAME_LEN + INTEGRAL_FRAME_LEN] = {};
    uint8_t _pointer = 0;
};

} // namespace sim
