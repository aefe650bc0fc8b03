// The serial optical-flow modules against their streams: the ground's
// angular motion at the mount height for body rates and velocities worked
// out by hand, and each module's frame bytes with their checks.
#include "sim/devices/DeviceFault.hpp"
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
