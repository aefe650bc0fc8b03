// A downward optical-flow module on a simulated USART at 19 200 baud,
// sending 50 frames a second of the ground's apparent motion since the
// last frame. Two modules, as their makers describe their streams:
//
// - CXOF: 9 bytes, 0xFE, 0x04 (data length), X and Y motion (int16
//   little-endian, counts of 0.00176 rad), the low byte of the sum of the
//   four motion bytes, the surface quality (64..78), 0xAA.
// - UPFLOW: 14 bytes, 0xFE, 0x0A (payload length), X and Y flow (int16,
//   1e-4 rad, counted as the image moves, so opposite to the ground's
//   angular motion), the integration time (uint32, µs), the quality
//   (0..255), a version byte, the XOR of the ten payload bytes, 0x55.
//
// The angular motion of the ground seen by a sensor at height h over flat
// ground, in body axes: X = w_x - v_y / h, Y = w_y + v_x / h (w the body
// rate, v the sensor's velocity in body axes), averaged over the frame's
// interval as the module integrates it, times a per-axis gain, plus
// white noise; counts carry their remainder to the next frame so their
// mean is the true rate. While the USART's rate differs from 19 200 baud
// the bytes arrive as seeded garbage.
//
// Faults (DeviceFault, device "cxof" or "upflow"): stop (silence).
//
// Kernel context only (the kernel's events).
#pragma once

#include "sim/board/UsartModel.hpp"
#include "sim/devices/SensorModel.hpp"

#include <vector>

namespace sim {

class SerialFlowModel : public SensorModel {
public:
    enum class Module : uint8_t { CXOF, UPFLOW };
    static constexpr uint32_t BAUD = 19200;
    static constexpr uint32_t PERIOD_US = 20000;
    static constexpr double CXOF_RAD_PER_COUNT = 0.00176;
    static constexpr double UPFLOW_RAD_PER_COUNT = 1.0e-4;
    static constexpr double NOISE_SD_RAD_S = 0.01;
    static constexpr uint8_t CXOF_QUALITY = 75;
    static constexpr uint8_t UPFLOW_QUALITY = 200;

    SerialFlowModel(Module module, double height_m, const VirtualClockPort &clock,
                    const TruthHistory &truth, uint64_t run_seed);

    void attach(UsartModel *usart) { _usart = usart; }
    void set_gain(double gain_x, double gain_y)
    {
        _gain_x = gain_x;
        _gain_y = gain_y;
    }
    void start(uint64_t at_us);

    // The ground's angular motion about body x and y seen at height_m for
    // truth t, rad/s (no gain, no noise).
    static void flow_rate(const GroundTruth &t, double height_m, double &x_rad_s, double &y_rad_s);
    // The frame of the interval ending at t_us: the mean motion over its
    // PERIOD_US (faults as of t_us; noise and remainders advance).
    std::vector<uint8_t> frame_at(uint64_t t_us);

private:
    void on_register_fault(uint8_t, uint8_t) override {}
    void on_fifo_fault() override {}
    void schedule(uint64_t due_us);
    bool line_matches() const;
    int16_t take_counts(double counts, double &remainder);

    Module _module;
    double _height_m;
    double _gain_x = 1.0;
    double _gain_y = 1.0;
    double _rem_x = 0.0;
    double _rem_y = 0.0;
    UsartModel *_usart = nullptr;
};

} // namespace sim
