// The sensor-model base: per-chip error draws, their streams, and the
// truth each sample is taken from.
#include "sim/devices/imu/Bmi270Model.hpp"
#include "sim/devices/imu/Icm42688Model.hpp"
#include "tests/sim/devices/DeviceFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Checks the error terms two IMU models hold, how such terms alter a vector, and which past truth
// step a time lookup returns. The models are built on a Bench's clock and history, which the Bench
// moves forward, so a test must advance it before asking for later steps. This helper compares
// component by component with the bound included, and a NaN fails it.
bool within(const sim::Vec3 &v, double bound)
{
    return std::fabs(v.x) <= bound && std::fabs(v.y) <= bound && std::fabs(v.z) <= bound;
}

// Exact equality is meant: a repeated draw must give identical doubles, not merely close ones.
bool same(const sim::Vec3 &a, const sim::Vec3 &b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

} // namespace

TEST(SensorModel, DrawnErrorsStayWithinTheImuBounds)
{
    devtest::Bench b;
    for (uint64_t seed = 1; seed <= 20; seed++) {
        sim::Bmi270Model bmi(b.clock, b.history, seed);
        sim::Icm42688Model icm(b.clock, b.history, seed);
        for (const sim::ImuModel *m :
             {static_cast<const sim::ImuModel *>(&bmi), static_cast<const sim::ImuModel *>(&icm)}) {
            EXPECT_TRUE(within(m->gyro_errors().bias, 0.5 * sim::DEG_TO_RAD)) << seed;
            EXPECT_TRUE(within(m->accel_errors().bias, 0.1)) << seed;
            EXPECT_TRUE(within(m->accel_errors().scale_error, 0.005)) << seed;
            EXPECT_TRUE(within(m->gyro_errors().misalign_rad, 0.1 * sim::DEG_TO_RAD)) << seed;
        }
    }
}

TEST(SensorModel, EachChipHasItsOwnStreamFromTheSeedAndItsName)
{
    devtest::Bench b;
    sim::Bmi270Model alone(b.clock, b.history, 7);
    sim::Icm42688Model icm(b.clock, b.history, 7);
    sim::Bmi270Model beside(b.clock, b.history, 7);
    EXPECT_TRUE(same(alone.gyro_errors().bias, beside.gyro_errors().bias))
        << "another chip built first changes nothing";
    // Both chips got seed 7 and the same clock and history, so only the chip kind can separate
    // their draws.
    EXPECT_FALSE(same(alone.gyro_errors().bias, icm.gyro_errors().bias)) << "names differ";
    sim::Bmi270Model other_seed(b.clock, b.history, 8);
    EXPECT_FALSE(same(alone.gyro_errors().bias, other_seed.gyro_errors().bias));
    EXPECT_NE(sim::device_stream_seed(1, "bmi270"), sim::device_stream_seed(2, "bmi270"));
}

TEST(SensorModel, ErrorsApplyMisalignmentScaleBiasInThatOrder)
{
    sim::AxisErrors e;
    e.bias = {0.1, -0.2, 0.3};
    e.scale_error = {0.01, 0.0, -0.01};
    e.misalign_rad = {0.0, 0.0, 0.001}; // a small turn about z
    sim::SimRandom rng(1);
    const sim::Vec3 out = e.apply({1.0, 0.0, 2.0}, rng, 1.0);
    // Turn about z by 1 mrad moves x into y: (1, 0.001, 2); then scaled.
    EXPECT_NEAR(out.x, 1.0 * 1.01 + 0.1, 1e-12);
    // The order shows here: scaling x before the turn would give 1.01 * 0.001 = 0.00101, far
    // outside 1e-12.
    EXPECT_NEAR(out.y, 0.001 - 0.2, 1e-12);
    EXPECT_NEAR(out.z, 2.0 * 0.99 + 0.3, 1e-12);
}

TEST(SensorModel, TruthHistoryGivesTheStepInForceAtAnInstant)
{
    devtest::Bench b;
    b.advance_us(5000);
    const struct {
        uint64_t t_us;
        uint64_t step_us;
    } CASES[] = {{5000, 5000}, {4999, 4000}, {4000, 4000}, {1, 0}, {9000, 5000}};
    // Steps are 1 ms apart and a lookup rounds down, so 4999 gives 4000. A time past the newest
    // step, 9000, gives that newest step, 5000.
    for (const auto &c : CASES) {
        EXPECT_EQ(b.history.at(c.t_us).time_us, c.step_us) << c.t_us;
    }
}

TEST(SensorModel, TheWorldsImuFailureStopsTheChip)
{
    devtest::Bench b;
    sim::Icm42688Model icm(b.clock, b.history, 1);
    b.advance_us(2000);
    // 0xF5 is register 0x75 with the read bit 0x80 set; the answer arrives in the second byte,
    // after the command.
    EXPECT_EQ(devtest::xfer(icm, {0xF5}, 2)[1], 0x47);
    b.world.world.set_sensor_failed(sim::SimSensor::IMU, true);
    EXPECT_EQ(devtest::xfer(icm, {0xF5}, 2)[1], 0xFF);
}
