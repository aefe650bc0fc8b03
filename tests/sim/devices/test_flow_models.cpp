// The serial optical-flow modules against their streams: the ground's
// angular motion at the mount height for body rates and velocities worked
// out by hand, and each module's frame bytes with their checks.
#include "sim/devices/DeviceFault.hpp"
#include "sim/devices/flow/Px4FlowModel.hpp"
#include "sim/devices/flow/SerialFlowModel.hpp"
#include "tests/sim/devices/DeviceFixture.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace {

TEST(SerialFlowModel, FlowOfTheGroundAtTheMountHeight)
{
    struct Case {
        double yaw_deg;
        sim::Vec3 velocity_ned, gyro;
        double pd_m, height_m;
        double x, y;
    };
    // x = w_x - v_y / h, y = w_y + v_x / h, v in body axes.
    const Case CASES[] = {
        {0.0, {1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.0, 0.5, 0.0, 2.0},   // forward
        {0.0, {0.0, 1.0, 0.0}, {0.0, 0.0, 0.0}, 0.0, 0.5, -2.0, 0.0},  // to the right
        {90.0, {0.0, 1.0, 0.0}, {0.0, 0.0, 0.0}, 0.0, 0.5, 0.0, 2.0},  // east, facing east
        {90.0, {1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.0, 0.5, 2.0, 0.0},  // north, facing east
        {0.0, {0.0, 0.0, 0.0}, {0.3, -0.2, 0.5}, 0.0, 0.5, 0.3, -0.2}, // rates only
        {0.0, {2.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, -1.5, 0.5, 0.0, 1.0},  // 1.5 m up: h = 2
    };
    for (const Case &c : CASES) {
        sim::GroundTruth t;
        t.attitude = sim::Quat::from_euler(0.0, 0.0, c.yaw_deg * 0.017453292519943295);
        t.velocity_ned_m_s = c.velocity_ned;
        t.gyro_rad_s = c.gyro;
        t.position_ned_m = sim::Vec3{0.0, 0.0, c.pd_m};
        double x = 0.0, y = 0.0;
        sim::SerialFlowModel::flow_rate(t, c.height_m, x, y);
        EXPECT_NEAR(x, c.x, 1e-9) << c.yaw_deg << " " << c.velocity_ned.x;
        EXPECT_NEAR(y, c.y, 1e-9) << c.yaw_deg << " " << c.velocity_ned.x;
    }
}

TEST(SerialFlowModel, FramesAtRestCarryTheirChecks)
{
    struct Case {
        sim::SerialFlowModel::Module module;
        const char *noise;
        std::vector<uint8_t> frame;
    };
    // UPFLOW's check: 0x20 ^ 0x4E (20 000 us) ^ 0xC8 (quality) ^ 0x01.
    const Case CASES[] = {
        {sim::SerialFlowModel::Module::CXOF,
         "cxof:noise=0",
         {0xFE, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 75, 0xAA}},
        {sim::SerialFlowModel::Module::UPFLOW,
         "upflow:noise=0",
         {0xFE, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x20, 0x4E, 0x00, 0x00, 0xC8, 0x01, 0xA7, 0x55}},
    };
    for (const Case &c : CASES) {
        devtest::Bench bench;
        sim::SerialFlowModel m(c.module, 0.5, bench.clock, bench.history, 1);
        sim::DeviceFault f;
        std::string error;
        ASSERT_TRUE(sim::parse_device_fault(c.noise, f, error)) << error;
        ASSERT_TRUE(m.add_fault(f));
        bench.advance_us(3000000); // the rover settled on its wheels
        EXPECT_EQ(m.frame_at(bench.clock.now), c.frame) << c.noise;
    }
}

} // namespace

namespace {

// A PX4Flow camera at rest on the bench: the register pointer, the
// integral frame and its reset on read, the latest-image frame, and a
// stopped camera's silence.
struct Px4FlowBench {
    devtest::Bench bench;
    sim::Px4FlowModel cam{0.5, bench.clock, bench.history, 1};

    Px4FlowBench()
    {
        bench.advance_us(3000000); // the rover settled on its wheels
        cam.advance(bench.clock.now);
    }
    // Sets the pointer to reg and reads n bytes; empty on a NACK.
    std::vector<uint8_t> read(uint8_t reg, size_t n)
    {
        if (!cam.i2c_write(&reg, 1)) {
            return {};
        }
        std::vector<uint8_t> out(n);
        cam.i2c_read(out.data(), uint32_t(n));
        cam.i2c_stop();
        return out;
    }
    // Steps the world by ms in pieces the truth history holds.
    void wait_ms(unsigned ms)
    {
        for (unsigned i = 0; i < ms; i += 20) {
            bench.advance_us(20000);
            cam.advance(bench.clock.now);
        }
    }
};

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

TEST(Px4FlowModel, IntegralFrameCoversTheImagesSinceItsLastRead)
{
    struct Case {
        unsigned wait_ms;
        uint16_t frames;  // 200 images a second
        uint32_t time_us; // their integration time
        uint8_t quality;  // 0 with nothing integrated
    };
    const Case CASES[] = {
        {100, 20, 100000, 200},
        {40, 8, 40000, 200},
        {0, 0, 0, 0}, // read again at once: nothing new
    };
    Px4FlowBench b;
    sim::DeviceFault f;
    std::string error;
    ASSERT_TRUE(sim::parse_device_fault("px4flow:noise=0", f, error)) << error;
    ASSERT_TRUE(b.cam.add_fault(f));
    (void)b.read(sim::Px4FlowModel::REG_INTEGRAL_FRAME, 25); // start afresh
    for (const Case &c : CASES) {
        b.wait_ms(c.wait_ms);
        const std::vector<uint8_t> r = b.read(0x16, 25);
        ASSERT_EQ(r.size(), 25u);
        EXPECT_EQ(uint16_t(devtest::le16(&r[0])), c.frames) << c.wait_ms;
        // At rest: no flow, no rotation.
        for (unsigned i = 2; i < 12; i += 2) {
            EXPECT_EQ(devtest::le16(&r[i]), 0) << c.wait_ms << " offset " << i;
        }
        EXPECT_EQ(le32(&r[12]), c.time_us) << c.wait_ms;
        EXPECT_EQ(devtest::le16(&r[20]), 500) << "ground distance, mm";
        EXPECT_EQ(r[24], c.quality) << c.wait_ms;
    }
}

TEST(Px4FlowModel, ImageFrameAndAStoppedCamera)
{
    Px4FlowBench b;
    b.wait_ms(100);
    // 22 bytes at 0x00: frame count, then quality at 10 and the ground
    // distance at 20; a read past the integral frame reads zeros.
    const std::vector<uint8_t> img = b.read(sim::Px4FlowModel::REG_FRAME, 22);
    ASSERT_EQ(img.size(), 22u);
    EXPECT_EQ(uint16_t(devtest::le16(&img[0])), 20u);
    EXPECT_EQ(devtest::le16(&img[10]), 200);
    EXPECT_EQ(devtest::le16(&img[20]), 500);
    const std::vector<uint8_t> past = b.read(0x2F, 4);
    EXPECT_EQ(past, std::vector<uint8_t>(4, 0));

    sim::DeviceFault f;
    std::string error;
    ASSERT_TRUE(sim::parse_device_fault("px4flow:stop", f, error)) << error;
    ASSERT_TRUE(b.cam.add_fault(f));
    EXPECT_TRUE(b.read(0x16, 25).empty()) << "a stopped camera does not acknowledge";
}

} // namespace
