/*
 * Drives the visual-odometry front end with samples and captures what it hands to its estimator
 * and to the log. A test sets parameters, calls start() to build a backend, then feeds samples;
 * whatever passes lands in the estimator double's lists in call order, and log records are read
 * back by byte offset. Status texts go to one list outside the fixture object, so SetUp() empties
 * it. Tests that loop over a table call TearDown() and SetUp() again themselves, so the pair must
 * carry no state from one row to the next.
 */
#pragma once
// The visual-odometry front end on a fake clock: the VISO group lives in
// the test HAL's RAM store, status texts are recorded, and the estimator
// is a double that records each push and every log record, and serves the
// yaw, attitude and position the test sets.

#include "hal/StatusTextSink.hpp"
#include "sensors/visualodom/HK_VisualOdom.hpp"
#include "sensors/visualodom/HK_VisualOdom_Backend.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vo_test {

// The sink calls a plain function with no context argument, so the list must be reachable without
// a fixture object.
inline std::vector<std::string> &texts()
{
    static std::vector<std::string> t;
    return t;
}
inline void record_text(uint8_t, const char *text)
{
    texts().push_back(text);
}
inline int count_text(const std::string &text)
{
    int n = 0;
    for (const std::string &t : texts()) {
        n += t == text ? 1 : 0;
    }
    return n;
}

struct PosePush {
    Vector3<float> pos;
    Quaternion att;
    float pos_err, ang_err;
    uint32_t time_ms;
    uint16_t delay_ms;
    uint32_t reset_ms;
};
struct VelPush {
    Vector3<float> vel;
    float err;
    uint32_t time_ms;
    uint16_t delay_ms;
};
struct OdomPush {
    float quality;
    Vector3<float> dpos, dang;
    float dt_s;
    uint32_t time_ms;
    uint16_t delay_ms;
    Vector3<float> offset;
};

// One log record as written: its id and its bytes after the header.
struct Record {
    uint8_t id;
    std::vector<uint8_t> body;
    // Copies the bytes out because a field's offset in the body need not suit its type's
    // alignment. Nothing checks the range: the body must hold offset + sizeof(T) bytes, hence the
    // size assertions in the tests.
    template <typename T> T at(size_t offset) const
    {
        T v;
        memcpy(&v, body.data() + offset, sizeof(v));
        return v;
    }
};

class RecordingEstimator : public HK_VisualOdomNeighbours {
public:
    std::vector<PosePush> poses;
    std::vector<VelPush> vels;
    std::vector<OdomPush> odoms;
    std::vector<Record> records;
    bool yaw_ready = false;
    float yaw_rad = 0.0f;
    bool have_attitude = false;
    Quaternion att;
    bool have_position = false;
    Vector3<float> position;

    void write_ext_nav(const Vector3<float> &pos, const Quaternion &q, float pos_err, float ang_err,
                       uint32_t time_ms, uint16_t delay_ms, uint32_t reset_ms) override
    {
        poses.push_back({pos, q, pos_err, ang_err, time_ms, delay_ms, reset_ms});
    }
    void write_ext_nav_vel(const Vector3<float> &vel, float err, uint32_t time_ms,
                           uint16_t delay_ms) override
    {
        vels.push_back({vel, err, time_ms, delay_ms});
    }
    void write_body_odom(float quality, const Vector3<float> &dpos, const Vector3<float> &dang,
                         float dt_s, uint32_t time_ms, uint16_t delay_ms,
                         const Vector3<float> &offset) override
    {
        odoms.push_back({quality, dpos, dang, dt_s, time_ms, delay_ms, offset});
    }
    // The yaw is written even when the answer is false, so a caller has to go by the return value;
    // attitude() and position_ned_origin() work the same way.
    bool yaw_for_alignment(float &yaw) const override
    {
        yaw = yaw_rad;
        return yaw_ready;
    }
    bool attitude(Quaternion &q) const override
    {
        q = att;
        return have_attitude;
    }
    bool position_ned_origin(Vector3<float> &pos) const override
    {
        pos = position;
        return have_position;
    }
    void write_record(const void *rec, uint16_t len) override
    {
        const uint8_t *b = static_cast<const uint8_t *>(rec);
        EXPECT_EQ(b[0], 0xA3);
        EXPECT_EQ(b[1], 0x95);
        // The id is the third header byte and len counts the header, so the body is len - 3 bytes
        // long. It is copied, as rec is only borrowed for the call.
        records.push_back({b[2], std::vector<uint8_t>(b + 3, b + len)});
    }
    // The records of one id, in order.
    std::vector<Record> of(uint8_t id) const
    {
        std::vector<Record> r;
        for (const Record &rec : records) {
            if (rec.id == id) {
                r.push_back(rec);
            }
        }
        return r;
    }
};

// Field offsets after the three header bytes, from the record formats
// ("Qffffffff", "QQIffffffffBBb", "QQIffffBBb").
namespace visp {
// The formats are packed: 8 + 8 + 4 bytes put the first float at 20, eight floats end at 52, and
// three single bytes give a length of 55.
constexpr size_t RTIME = 8, CTIME = 16, PX = 20, PY = 24, PZ = 28, R = 32, P = 36, Y = 40,
                 PERR = 44, AERR = 48, RST = 52, IGN = 53, Q = 54, LEN = 55;
}
namespace visv {
constexpr size_t RTIME = 8, CTIME = 16, VX = 20, VY = 24, VZ = 28, VERR = 32, RST = 36, IGN = 37,
                 Q = 38, LEN = 39;
}
namespace viso {
// One 8-byte time, then eight floats: 8 + 8 x 4 = 40.
constexpr size_t DT = 8, ANGX = 12, ANGY = 16, ANGZ = 20, POSX = 24, POSY = 28, POSZ = 32,
                 CONF = 36, LEN = 40;
}

class VisualOdomFixture : public ::testing::Test {
protected:
    std::unique_ptr<HK_VisualOdom> vo;
    std::unique_ptr<mainloop_test::ParamStore> store;
    RecordingEstimator ekf;

    void SetUp() override
    {
        hal_test::reset();
        // Starting at 10 s makes the first now_ms() 10000, which cannot be confused with a reset
        // time of 0.
        hal_test::set_time_us(10000000);
        texts().clear();
        ekf = RecordingEstimator();
        HK_HAL::StatusTextSink::set(record_text);
        vo.reset(new HK_VisualOdom());
        vo->set_neighbours(&ekf);
        store.reset(new mainloop_test::ParamStore());
        store->add_group("VISO", vo.get(), HK_VisualOdom::var_info, 3);
        store->start();
    }
    void TearDown() override
    {
        HK_HAL::StatusTextSink::set(nullptr);
        // The store was given a raw pointer to the front end, so it goes first; the sink is
        // already unset, so nothing said during teardown is recorded.
        store.reset();
        vo.reset();
    }
    // Sets VISO_TYPE and builds the backend.
    void start(int8_t type)
    {
        vo->_type.set(type);
        vo->init();
    }
    void advance_ms(uint32_t ms) { hal_test::set_time_us(hal_test::now_us() + ms * 1000ULL); }
    uint32_t now_ms() const { return uint32_t(hal_test::now_us() / 1000U); }
    // A level pose with the given yaw (rad), errors 0, quality 0.
    void pose(float x, float y, float z, float yaw_rad = 0.0f, uint8_t reset = 0,
              int8_t quality = 0)
    {
        Quaternion q;
        q.from_euler(0.0f, 0.0f, yaw_rad);
        // The first time is the sender's, a fixed number that is merely logged; the second is the
        // local time in milliseconds, taken from the fake clock.
        vo->handle_pose_estimate(123456, now_ms(), x, y, z, q, 0.0f, 0.0f, reset, quality);
    }
    void velocity(float x, float y, float z, uint8_t reset = 0, int8_t quality = 0)
    {
        vo->handle_vision_speed_estimate(654321, now_ms(), Vector3<float>(x, y, z), reset, quality);
    }
};

} // namespace vo_test
