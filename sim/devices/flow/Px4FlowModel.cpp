/*
 * Integrates optical flow and rotation from the simulated truth in fixed time steps and serves the
 * sums over I2C as register images. A write selects a register, brings the integration up to the
 * present and latches the matching frame; a read only copies latched bytes. A self-renewing event
 * keeps the integration moving when the host is quiet. Latching the integral frame clears its
 * sums, so each one covers the time since the one before.
 */
#include "sim/devices/flow/Px4FlowModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

#include <cmath>

namespace sim {

namespace {

// Frames left unintegrated at most (a longer gap skips the oldest).
constexpr uint32_t MAX_BACKLOG_FRAMES = 64;

void put16(uint8_t *p, int32_t v)
{
    // Negative values go out in two's complement, low byte first: -2 becomes FE FF.
    const uint16_t u = uint16_t(v);
    p[0] = uint8_t(u & 0xFF);
    p[1] = uint8_t(u >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    for (unsigned i = 0; i < 4; i++) {
        p[i] = uint8_t((v >> (8 * i)) & 0xFF);
    }
}
int32_t clamp16(double v)
{
    // Saturates to the 16-bit range, then drops any fraction, so callers round first.
    return int32_t(std::fmin(std::fmax(v, -32768.0), 32767.0));
}

} // namespace

Px4FlowModel::Px4FlowModel(double height_m, const VirtualClockPort &clock,
                           const TruthHistory &truth, uint64_t run_seed)
    : SensorModel("px4flow", SimSensor::COUNT, clock, truth, run_seed), _height_m(height_m)
{
}

void Px4FlowModel::start(uint64_t at_us)
{
    // The next time is derived from at_us, not from the current time, so the period doesn't drift.
    HK_HostKernel::schedule_event(at_us + KEEPALIVE_US, device_name(), [this, at_us] {
        advance(at_us + KEEPALIVE_US);
        start(at_us + KEEPALIVE_US);
    });
}

void Px4FlowModel::advance(uint64_t t_us)
{
    // The first call only sets where the frame clock begins; nothing is integrated yet.
    if (!_started) {
        _frames.restart(t_us, FRAME_US);
        _started = true;
        return;
    }
    update_faults(t_us);
    const double dt_s = FRAME_US * 1e-6;
    _frames.run_to(t_us, MAX_BACKLOG_FRAMES, [this, dt_s](uint64_t at_us) {
        // Truth is taken at each frame's own time, so a late catch-up still integrates the motion
        // as it happened.
        const GroundTruth &t = truth_at(at_us);
        const Vec3 v_body = t.attitude.rotate_inverse(t.velocity_ned_m_s);
        // Above flat ground; a climb (NED z falling) raises the camera.
        const double h = std::fmax(_height_m - t.position_ned_m.z, 0.01);
        const double k = noise_factor();
        // Translation adds speed over height: at 2 m, 1 m/s along body y gives -0.5 rad/s here,
        // and 1 m/s along body x gives +0.5 on the other axis. The gain scales the signal but not
        // the noise.
        const double x =
            (t.gyro_rad_s.x - v_body.y / h) * _gain_x + rng().normal() * NOISE_SD_RAD_S * k;
        const double y =
            (t.gyro_rad_s.y + v_body.x / h) * _gain_y + rng().normal() * NOISE_SD_RAD_S * k;
        _flow_rad[0] += x * dt_s;
        _flow_rad[1] += y * dt_s;
        const double g[3] = {t.gyro_rad_s.x, t.gyro_rad_s.y, t.gyro_rad_s.z};
        for (unsigned i = 0; i < 3; i++) {
            _gyro_rad[i] += (g[i] + rng().normal() * GYRO_NOISE_SD_RAD_S * k) * dt_s;
        }
        _integral_frames++;
        _integral_us += FRAME_US;
        _frame_count++;
        _height_now_m = h;
        _v_body_m_s[0] = v_body.x;
        _v_body_m_s[1] = v_body.y;
    });
}

int16_t Px4FlowModel::take_counts(double rad, double &remainder)
{
    // What doesn't fit into whole counts is carried to the next call: 10.4 yields 10 and keeps
    // 0.4, then 10.3 makes 10.7, yields 11 and keeps -0.3. The excess of a saturated value is
    // carried the same way.
    const double total = rad / RAD_PER_COUNT + remainder;
    const double whole = double(clamp16(std::round(total)));
    remainder = total - whole;
    return int16_t(whole);
}

void Px4FlowModel::take_integral_frame()
{
    uint8_t *f = &_regs[REG_INTEGRAL_FRAME];
    put16(&f[0], _integral_frames);
    put16(&f[2], take_counts(_flow_rad[0], _flow_rem[0]));
    put16(&f[4], take_counts(_flow_rad[1], _flow_rem[1]));
    for (unsigned i = 0; i < 3; i++) {
        put16(&f[6 + 2 * i], take_counts(_gyro_rad[i], _gyro_rem[i]));
    }
    put32(&f[12], _integral_us);
    put32(&f[16], 0);
    // Height in millimetres, saturating at 32.767 m.
    put16(&f[20], clamp16(std::round(_height_now_m * 1000.0)));
    put16(&f[22], 2500); // 25 °C
    // Quality is 0 when no frame was integrated since the last latch.
    f[24] = _integral_frames > 0 ? QUALITY : 0;
    // The sums restart from zero, but the rounding remainders are kept so that no angle is lost
    // between frames.
    _flow_rad[0] = _flow_rad[1] = 0.0;
    _gyro_rad[0] = _gyro_rad[1] = _gyro_rad[2] = 0.0;
    _integral_frames = 0;
    _integral_us = 0;
}

void Px4FlowModel::take_frame()
{
    uint8_t *f = &_regs[REG_FRAME];
    // Cleared first, so fields not filled below read as zero. The integral sums are left alone
    // here.
    for (unsigned i = 0; i < FRAME_LEN; i++) {
        f[i] = 0;
    }
    put16(&f[0], _frame_count);
    put16(&f[6], clamp16(std::round(_v_body_m_s[0] * 1000.0)));
    put16(&f[8], clamp16(std::round(_v_body_m_s[1] * 1000.0)));
    put16(&f[10], QUALITY);
    put16(&f[20], clamp16(std::round(_height_now_m * 1000.0)));
}

bool Px4FlowModel::i2c_write(const uint8_t *data, uint32_t n)
{
    const uint64_t now = now_us();
    update_faults(now);
    if (stopped()) {
        return false; // a stopped camera does not acknowledge
    }
    // An empty write is acknowledged without moving the pointer or latching anything.
    if (n == 0) {
        return true;
    }
    // Must come before latching, or the frame would miss the time since the last advance.
    advance(now);
    _pointer = data[0];
    if (_pointer == REG_INTEGRAL_FRAME) {
        take_integral_frame();
    } else if (_pointer == REG_FRAME) {
        take_frame();
    }
    return true;
}

void Px4FlowModel::i2c_read(uint8_t *data, uint32_t n)
{
    // The pointer doesn't move, so repeated reads return the same latched bytes; positions past
    // the register array read as 0.
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t at = uint32_t(_pointer) + i;
        data[i] = at < sizeof(_regs) ? _regs[at] : 0;
    }
}

} // namespace sim
