// The rangefinder snapshot against the front end with a DISTANCE_SENSOR
// backend (instance 1, facing down): the header's clearance, range and
// count, and each instance's offset, orientation, status and distance in
// whole centimetres, saturated at the 16-bit field's ends.
#include "estimation/ahrs/HK_AHRS_FrontEnds.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/dal/HK_DAL_RangeFinder.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "sensors/baro/HK_Baro.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"
#include "sensors/rangefinder/RangeFinder.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

mavlink_message_t distance_sensor(uint16_t cm)
{
    mavlink_distance_sensor_t p{};
    p.current_distance = cm;
    p.min_distance = 20;
    p.max_distance = 700;
    p.orientation = 25;
    mavlink_message_t msg{};
    (void)mavlink_msg_distance_sensor_encode(1, 197, &msg, &p);
    return msg;
}

class DalRangeFinderFrontEnd : public ::testing::Test {
protected:
    std::unique_ptr<RangeFinder> rf;
    std::unique_ptr<mainloop_test::ParamStore> store;
    HK_DAL dal;
    HK_DAL_RangeFinder snap;
    std::unique_ptr<HK_InertialSensor> ins;
    std::unique_ptr<HK_Baro> baro;
    std::unique_ptr<HK_AHRS_FrontEnds> sensors;
    // The snapshot as the estimator's frame takes it, through the AHRS's
    // view of the front ends.
    void take() { snap.start_frame(dal, sensors.get()); }

    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(10000000);
        rf.reset(new RangeFinder());
        store.reset(new mainloop_test::ParamStore());
        store->add_group("RNGFND", rf.get(), RangeFinder::var_info, 197);
        store->start();
        rf->params(1).type.set(10); // MAVLink
        rf->params(1).orientation.set(25);
        rf->params(1).ground_clearance_cm.set(15);
        rf->params(1).pos_offset.set(Vector3<float>(0.1f, -0.2f, 0.3f));
        rf->init(ROTATION_PITCH_270);
        ins.reset(new HK_InertialSensor());
        baro.reset(new HK_Baro());
        sensors.reset(new HK_AHRS_FrontEnds(*ins, *baro));
        sensors->set_rangefinder(rf.get());
    }
    void TearDown() override
    {
        sensors.reset();
        baro.reset();
        ins.reset();
        store.reset();
        rf.reset();
    }
};

} // namespace

TEST_F(DalRangeFinderFrontEnd, SnapshotReadsTheFrontEnd)
{
    rf->handle_msg(distance_sensor(250));
    rf->update();
    take();
    EXPECT_EQ(snap.num_sensors(), 2); // instances 1 and 2; only 2 has a backend
    EXPECT_EQ(snap.ground_clearance_cm_orient(ROTATION_PITCH_270), 15);
    EXPECT_EQ(snap.max_distance_cm_orient(ROTATION_PITCH_270), 700);
    ASSERT_NE(snap.get_backend(1), nullptr);
    const log_RRNI &r = *snap.get_backend(1);
    EXPECT_EQ(r.distance_cm, 250);
    EXPECT_EQ(r.orientation, 25);
    EXPECT_EQ(r.status, uint8_t(RangeFinder::Status::Good));
    EXPECT_EQ(r.instance, 1);
    EXPECT_FLOAT_EQ(r.pos_offset_x, 0.1f);
    EXPECT_FLOAT_EQ(r.pos_offset_y, -0.2f);
    EXPECT_FLOAT_EQ(r.pos_offset_z, 0.3f);
}

TEST_F(DalRangeFinderFrontEnd, CentimetresSaturateInsteadOfWrapping)
{
    struct Case {
        float distance_m;
        uint16_t expected_cm;
    };
    const Case cases[] = {
        {2.509f, 250}, // truncated
        {600.0f, 60000},
        {700.0f, 65535}, // beyond the field: saturated, not 4465
        {-1.0f, 0},
        {std::numeric_limits<float>::infinity(), 65535},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case &c : cases) {
        // A distance no message can carry: written into the record directly.
        const_cast<RangeFinder::RangeFinder_State &>(rf->state(1)).distance_m = c.distance_m;
        take();
        ASSERT_NE(snap.get_backend(1), nullptr);
        EXPECT_EQ(snap.get_backend(1)->distance_cm, c.expected_cm) << c.distance_m;
    }
}

TEST_F(DalRangeFinderFrontEnd, WithoutAFrontEndTheSnapshotIsEmpty)
{
    snap.start_frame(dal, nullptr);
    EXPECT_EQ(snap.num_sensors(), 0);
    EXPECT_EQ(snap.get_backend(1), nullptr);
}
