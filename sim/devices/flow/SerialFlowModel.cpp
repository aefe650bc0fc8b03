/*
 * Turns the simulated vehicle's true motion into the byte frames of an optical-flow module and
 * delivers them to a USART. start() sets off a chain of kernel events one PERIOD_US apart, and
 * each event books the next. An event brings the faults up to date, has frame_at() average, scale
 * and pack the motion of the past interval, and swaps the bytes for noise when the line rate is
 * wrong. The remainders kept between frames make frame_at() stateful, so an extra call shifts the
 * counts that follow.
 */
#include "sim/devices/flow/SerialFlowModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr double PERIOD_S = SerialFlowModel::PERIOD_US * 1e-6;
} // namespace

SerialFlowModel::SerialFlowModel(Module module, double height_m, const VirtualClockPort &clock,
                                 const TruthHistory &truth, uint64_t run_seed)
    : SensorModel(module == Module::CXOF ? "cxof" : "upflow", SimSensor::COUNT, clock, truth,
                  run_seed),
      _module(module), _height_m(height_m)
{
}

void SerialFlowModel::flow_rate(const GroundTruth &t, double height_m, double &x_rad_s,
                                double &y_rad_s)
{
    // Example: mounted at 0.1 m with NED z at -1.9 m, h is 2 m, so 1 m/s forward adds 0.5 rad/s to
    // y. The 0.01 m floor keeps the divisions finite at or below ground.
    const Vec3 v_body = t.attitude.rotate_inverse(t.velocity_ned_m_s);
    // Above flat ground; a climb (NED z falling) raises the sensor.
    const double h = std::fmax(height_m - t.position_ned_m.z, 0.01);
    x_rad_s = t.gyro_rad_s.x - v_body.y / h;
    y_rad_s = t.gyro_rad_s.y + v_body.x / h;
}

int16_t SerialFlowModel::take_counts(double counts, double &remainder)
{
    // Example: 5.68 counts send 6 and leave -0.32 for the next frame. A total beyond int16 is
    // clamped and its excess stays in the remainder too.
    const double total = counts + remainder;
    double whole = std::round(total);
    whole = std::fmin(std::fmax(whole, -32768.0), 32767.0);
    remainder = total - whole;
    return int16_t(whole);
}

std::vector<uint8_t> SerialFlowModel::frame_at(uint64_t t_us)
{
    update_faults(t_us);
    // The module counts the motion over the whole frame: the mean rate of
    // the interval, taken at the middle of each of its SLICES.
    constexpr unsigned SLICES = 4;
    double x = 0.0, y = 0.0;
    for (unsigned k = 0; k < SLICES; k++) {
        // For 20000 µs the samples lie 2500, 7500, 12500 and 17500 µs back. The clamp to 0 below
        // stops the unsigned subtraction from wrapping early in a run.
        const uint64_t back_us = uint64_t(PERIOD_US) * (2 * k + 1) / (2 * SLICES);
        double sx = 0.0, sy = 0.0;
        flow_rate(truth_at(t_us > back_us ? t_us - back_us : 0), _height_m, sx, sy);
        x += sx / SLICES;
        y += sy / SLICES;
    }
    x = x * _gain_x + rng().normal() * NOISE_SD_RAD_S * noise_factor();
    y = y * _gain_y + rng().normal() * NOISE_SD_RAD_S * noise_factor();
    if (_module == Module::CXOF) {
        const int16_t cx = take_counts(x * PERIOD_S / CXOF_RAD_PER_COUNT, _rem_x);
        const int16_t cy = take_counts(y * PERIOD_S / CXOF_RAD_PER_COUNT, _rem_y);
        std::vector<uint8_t> f = {0xFE,
                                  0x04,
                                  uint8_t(uint16_t(cx) & 0xFF),
                                  uint8_t(uint16_t(cx) >> 8),
                                  uint8_t(uint16_t(cy) & 0xFF),
                                  uint8_t(uint16_t(cy) >> 8),
                                  0,
                                  CXOF_QUALITY,
                                  0xAA};
        f[6] = uint8_t(f[2] + f[3] + f[4] + f[5]);
        return f;
    }
    // The module counts the image's motion: opposite to the ground's.
    const int16_t ux = take_counts(-x * PERIOD_S / UPFLOW_RAD_PER_COUNT, _rem_x);
    const int16_t uy = take_counts(-y * PERIOD_S / UPFLOW_RAD_PER_COUNT, _rem_y);
    const uint32_t t = PERIOD_US;
    const uint8_t payload[10] = {uint8_t(uint16_t(ux) & 0xFF),
                                 uint8_t(uint16_t(ux) >> 8),
                                 uint8_t(uint16_t(uy) & 0xFF),
                                 uint8_t(uint16_t(uy) >> 8),
                                 uint8_t(t & 0xFF),
                                 uint8_t((t >> 8) & 0xFF),
                                 uint8_t((t >> 16) & 0xFF),
                                 uint8_t(t >> 24),
                                 UPFLOW_QUALITY,
                                 0x01};
    std::vector<uint8_t> f = {0xFE, 0x0A};
    uint8_t x_or = 0;
    for (uint8_t b : payload) {
        f.push_back(b);
        x_or = uint8_t(x_or ^ b);
    }
    f.push_back(x_or);
    f.push_back(0x55);
    return f;
}

bool SerialFlowModel::line_matches() const
{
    // Ten bits a byte, rounded up to whole microseconds: 19200 baud gives 520.8, so 521.
    return _usart != nullptr && _usart->byte_time_us() != 0 &&
           _usart->byte_time_us() == (10U * 1000000U + BAUD - 1) / BAUD;
}

void SerialFlowModel::start(uint64_t at_us)
{
    schedule(at_us + PERIOD_US);
}

void SerialFlowModel::schedule(uint64_t due_us)
{
    HK_HostKernel::schedule_event(due_us, device_name(), [this, due_us] {
        update_faults(due_us);
        if (!stopped() && _usart != nullptr) {
            std::vector<uint8_t> out = frame_at(due_us);
            if (!line_matches()) {
                for (uint8_t &c : out) {
                    c = uint8_t(rng().uniform() * 256.0);
                }
            }
            _usart->receive(out.data(), out.size());
        }
        // Booked even while stopped or unattached, so frames resume on the same time grid.
        // Counting from due_us avoids drift.
        schedule(due_us + PERIOD_US);
    });
}

} // namespace sim
