// libFuzzer target: the visual-odometry front end fed VISION_POSITION_DELTA
// messages of any length and content, poses (quaternion and Euler forms)
// and velocities whose fields come straight from the input (NaN and
// infinities included), alignment requests and arming checks, with the
// clock moving between them. Every push to the estimator is checked:
// finite values and errors within their limits.
//
// The first input byte picks the backend type and the mounting; then each
// record is a kind byte, a gap byte and the bytes its kind reads.
#include "core/logger/HK_Logger.hpp"
#include "hal/StatusTextSink.hpp"
#include "sensors/visualodom/HK_VisualOdom.hpp"
#include "tests/hal/HalFakes.hpp"

#include <cmath>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

HK_Logger *HK_Logger::_singleton = nullptr;
bool HK_Logger::WriteBlock(const void *, uint16_t)
{
    return false;
}

namespace {

void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

bool finite3(const Vector3<float> &v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

class CheckingEstimator : public HK_VisualOdomNeighbours {
public:
    float yaw = 0.0f;
    bool ready = false;
    void write_ext_nav(const Vector3<float> &pos, const Quaternion &q, float pos_err, float ang_err,
                       uint32_t, uint16_t, uint32_t) override
    {
        check(finite3(pos) && std::isfinite(q.q1) && std::isfinite(q.q2) && std::isfinite(q.q3) &&
              std::isfinite(q.q4));
        check(pos_err >= 0.0f && pos_err <= 100.0f && ang_err >= 0.0f && ang_err <= 1.5f);
    }
    void write_ext_nav_vel(const Vector3<float> &vel, float, uint32_t, uint16_t) override
    {
        check(finite3(vel));
    }
    void write_body_odom(float quality, const Vector3<float> &dpos, const Vector3<float> &dang,
                         float dt, uint32_t, uint16_t, const Vector3<float> &) override
    {
        check(std::isfinite(quality) && finite3(dpos) && finite3(dang) && dt >= 0.0f);
    }
    bool yaw_for_alignment(float &y) const override
    {
        y = yaw;
        return ready;
    }
    bool attitude(Quaternion &q) const override
    {
        q.from_euler(0.0f, 0.0f, yaw);
        return ready;
    }
    bool position_ned_origin(Vector3<float> &p) const override
    {
        p = Vector3<float>(yaw, -yaw, 1.0f);
        return ready;
    }
    void write_record(const void *, uint16_t) override {}
};

float take_float(const uint8_t *&p, const uint8_t *end)
{
    uint8_t b[4] = {};
    for (int i = 0; i < 4 && p < end; i++) {
        b[i] = *p++;
    }
    float f;
    memcpy(&f, b, sizeof(f));
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint32_t GAP_MS[] = {0, 1, 33, 299, 300, 1000, 1001, 60000};
    static const int8_t TYPES[] = {0, 1, 2, 3, 9};
    static const int8_t ORIENT[] = {0, 2, 8, 25, 44, 100};
    if (size < 1) {
        return 0;
    }
    hal_test::reset();
    hal_test::set_time_us(1000000);
    HK_HAL::StatusTextSink::set(nullptr);
    HK_VisualOdom vo;
    CheckingEstimator ekf;
    vo.set_neighbours(&ekf);
    vo._type.set(TYPES[data[0] % 5]);
    vo._orientation.set(ORIENT[(data[0] / 5) % 6]);
    vo._quality_min.set(int8_t((data[0] & 0x80) != 0 ? 50 : 0));
    vo.init();

    const uint8_t *p = data + 1;
    const uint8_t *end = data + size;
    while (end - p >= 2) {
        const uint8_t kind = *p++;
        const uint8_t gap = *p++;
        hal_test::set_time_us(hal_test::now_us() + GAP_MS[gap % 8] * 1000ULL);
        ekf.ready = (gap & 0x80) != 0;
        switch (kind % 6) {
        case 0: { // increments, any claimed length
            mavlink_message_t m;
            memset(&m, 0, sizeof(m));
            m.msgid = 11011;
            m.len = uint8_t(kind >> 2);
            const size_t n = size_t(end - p) < m.len ? size_t(end - p) : m.len;
            memcpy(m.payload, p, n);
            p += n;
            vo.handle_vision_position_delta_msg(m);
            break;
        }
        case 1: { // a pose, quaternion form
            const float x = take_float(p, end), y = take_float(p, end), z = take_float(p, end);
            const Quaternion q(take_float(p, end), take_float(p, end), take_float(p, end),
                               take_float(p, end));
            const float pe = take_float(p, end), ae = take_float(p, end);
            vo.handle_pose_estimate(1, 2, x, y, z, q, pe, ae, uint8_t(gap >> 4), int8_t(kind));
            break;
        }
        case 2: { // a pose, Euler form
            const float x = take_float(p, end), y = take_float(p, end), z = take_float(p, end);
            const float r = take_float(p, end), pi = take_float(p, end), yw = take_float(p, end);
            const float pe = take_float(p, end), ae = take_float(p, end);
            vo.handle_pose_estimate(1, 2, x, y, z, r, pi, yw, pe, ae, uint8_t(gap >> 4),
                                    int8_t(kind));
            break;
        }
        case 3: { // a velocity
            const float x = take_float(p, end), y = take_float(p, end), z = take_float(p, end);
            vo.handle_vision_speed_estimate(1, 2, Vector3<float>(x, y, z), uint8_t(gap >> 4),
                                            int8_t(kind));
            break;
        }
        case 4:
            ekf.yaw = take_float(p, end);
            if (!std::isfinite(ekf.yaw)) {
                ekf.yaw = 0.0f; // the estimator's yaw is always a number
            }
            vo.request_align_yaw_to_ahrs();
            vo.align_position_to_ahrs((kind & 0x40) != 0, (kind & 0x80) != 0);
            break;
        default: {
            char buf[51];
            (void)vo.pre_arm_check(buf, uint8_t(1 + kind % 51));
            (void)vo.healthy();
            break;
        }
        }
    }
    return 0;
}
