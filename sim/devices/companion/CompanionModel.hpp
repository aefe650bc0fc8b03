// CompanionModel: a companion computer running visual odometry, attached
// to a serial port in place of its TCP bridge and speaking MAVLink 2 as
// system 1, component 197. From the truth it sends, each stream at its own
// rate (default 30 Hz):
//
// - pose: VISION_POSITION_ESTIMATE, its position and attitude in its own
//   frame: origin where the vehicle started, x axis along the heading
//   given (or, by default, the vehicle's heading at the start, as a
//   tracking camera's frame starts as the camera faces), a diagonal
//   covariance (position 0.01 m^2, angles 0.001 rad^2);
// - speed: VISION_SPEED_ESTIMATE, the velocity in the same frame;
// - delta: VISION_POSITION_DELTA, the position and angle increments since
//   its previous one in the body axes of that previous instant, the time
//   step and a confidence of 100 %;
// - odometry: ODOMETRY, frame LOCAL_FRD with the velocity in BODY_FRD,
//   the pose as above, its reset counter and a quality of 100 %.
//
// Time stamps are on the companion's own clock, 5 s ahead of the board's.
// Positions carry white noise (sigma 0.01 m). While the USART's rate
// differs from the line rate given (921 600 baud by default) the bytes
// arrive as seeded garbage.
//
// Faults (DeviceFault, device "companion"): stop (silence), noise=FACTOR,
// reset (once: the frame restarts where the vehicle is and the reset
// counter of every stream steps on), quality=N (ODOMETRY's quality).
//
// Kernel context only (the kernel's events).
#pragma once

#include "sim/board/UsartModel.hpp"
#include "sim/devices/SensorModel.hpp"

#include <cstdint>
#include <vector>

namespace sim {

class CompanionModel : public SensorModel {
public:
    enum class Stream : uint8_t { POSE, SPEED, DELTA, ODOMETRY };
    static constexpr uint8_t SYSID = 1;
    static constexpr uint8_t COMPID = 197;
    static constexpr uint32_t BAUD = 921600;
    static constexpr double DEFAULT_RATE_HZ = 30.0;
    static constexpr double POS_NOISE_SD_M = 0.01;
    static constexpr uint64_t CLOCK_AHEAD_US = 5000000;
    static constexpr int8_t QUALITY_PCT = 100;

    // heading_given: the frame's x axis is heading_deg from north;
    // otherwise it is the vehicle's heading at the first sample.
    CompanionModel(bool heading_given, double heading_deg, const VirtualClockPort &clock,
                   const TruthHistory &truth, uint64_t run_seed);

    void attach(UsartModel *usart) { _usart = usart; }
    // Takes the companion's own faults (reset, quality) and passes the
    // others to the sensor base; false for another device's.
    bool add_companion_fault(const DeviceFault &fault);
    uint8_t reset_counter() const { return _reset_counter; }
    // Adds a stream at rate_hz (> 0); before start().
    void add_stream(Stream s, double rate_hz);
    void start(uint64_t at_us);

    // The truth at t in the companion's frame: position (m), velocity
    // (m/s) and yaw (rad); roll and pitch are the truth's.
    void companion_pose(const GroundTruth &t, Vec3 &pos_m, Vec3 &vel_m_s, double &yaw_rad) const;
    // One MAVLink frame of the stream for the instant t_us.
    std::vector<uint8_t> frame_at(Stream s, uint64_t t_us);

private:
    struct Entry {
        Stream stream;
        uint64_t period_us;
    };
    void on_register_fault(uint8_t, uint8_t) override {}
    void on_fifo_fault() override {}
    void schedule(size_t i, uint64_t due_us);
    // Resets due by t: the frame restarts at the truth t (origin, and the
    // heading unless one was given), the counter steps on.
    void apply_resets(uint64_t t_us, const GroundTruth &t);
    int8_t quality_at(uint64_t t_us) const;
    bool line_matches() const;

    bool _heading_given;
    double _heading_rad;
    Vec3 _origin_ned_m;
    bool _have_origin = false;
    std::vector<Entry> _streams;
    UsartModel *_usart = nullptr;
    uint8_t _seq = 0;
    uint8_t _reset_counter = 0;
    struct CompanionFault {
        DeviceFault fault;
        bool done;
    };
    std::vector<CompanionFault> _companion_faults;
    // The previous increment's instant and its truth.
    bool _have_last_delta = false;
    GroundTruth _last_delta;
    uint64_t _last_delta_us = 0;
};

} // namespace sim
