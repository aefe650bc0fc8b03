// EKF_STATUS_REPORT as the link sends it from a running two-lane EKF:
// the terrain figure is the square root of the primary lane's range test
// ratio while the terrain feeds navigation (relative aiding on valid
// flow) and 0 otherwise, and no report goes out while the direction-
// cosine estimator is configured.
#include "estimation/ahrs/HK_AHRS.hpp"
#include "tests/estimation/ekf3/EkfFixture.hpp"
#include "tests/gcs/GcsFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

// Sets the primary lane's terrain and aiding members.
class NavEKF3_flow_test {
public:
    static float &auxRngRatio(NavEKF3_core &c) { return c.auxRngTestRatio; }
    static NavEKF3_core::AidingMode &aiding(NavEKF3_core &c) { return c.PV_AidingMode; }
    static bool &flowValid(NavEKF3_core &c) { return c.flowDataValid; }
};

namespace {

using F = NavEKF3_flow_test;

class EkfReportLink : public gcs_test::LinkFixture {
protected:
    ekf3_test::MemoryUtil memory; // fast memory for the lanes
    estimation_test::FakeSensors sensors;
    HK_AHRS ahrs{sensors};
    HK_HAL::Util *saved_util = nullptr;

    void add_groups() override
    {
        store.add_group("AHRS_", &ahrs, HK_AHRS::var_info, 241);
        store.add_group("EK3_", &ahrs.ekf(), NavEKF3::var_info, 137);
    }
    void SetUp() override
    {
        gcs_test::LinkFixture::SetUp();
        saved_util = HK_HAL::get_HAL_mutable().util;
        HK_HAL::get_HAL_mutable().util = &memory;
        sensors.set.gyro_count = sensors.set.accel_count = 2;
        sensors.imu[1].use_gyro = sensors.imu[1].use_accel = true;
        sensors.num_gps = 1;
        sensors.gps_fix[0].status = HK_AHRS_Sensors::GPS_NO_FIX;
        sensors.gps_fix[0].lag_ok = true;
        sensors.gps_fix[0].lag_s = 0.12f;
        HK::dal().set_sensors(&sensors);
        HK::dal().set_sources(&ahrs);
    }
    void TearDown() override
    {
        HK::dal().set_sensors(nullptr);
        HK::dal().set_sources(nullptr);
        HK_HAL::get_HAL_mutable().util = saved_util;
        gcs_test::LinkFixture::TearDown();
    }
    // Started and run past the filter's start-up hold (5 s).
    void run(int8_t ekf_type)
    {
        ahrs._ekf_type.set(ekf_type);
        ahrs.ekf().set_enable(true);
        ahrs.init();
        ahrs.set_vehicle_class(HK_AHRS::VEHICLE_GROUND);
        ahrs.reset();
        // off the 20 ms grid: the data access layer snapshots new times only
        hal_test::set_time_us(1000777);
        for (unsigned i = 0; i < 300; i++) {
            hal_test::set_time_us(hal_test::now_us() + 20000U);
            sensors.sample(0.02f);
            sensors.set.last_update_us = uint32_t(hal_test::now_us());
            ahrs.update(true);
        }
    }
    // The reports sent for one request.
    std::vector<mavlink_ekf_status_report_t> reports()
    {
        port.bytes.clear();
        link().send_message(MSG_EKF_STATUS_REPORT);
        front->update_send();
        std::vector<mavlink_ekf_status_report_t> out;
        for (const mavlink_message_t &m : sent_frames()) {
            if (m.msgid == MAVLINK_MSG_ID_EKF_STATUS_REPORT) {
                mavlink_ekf_status_report_t r;
                mavlink_msg_ekf_status_report_decode(&m, &r);
                out.push_back(r);
            }
        }
        return out;
    }
};

TEST_F(EkfReportLink, TheTerrainFieldIsTheRangeRatioWhileFlowAidsTheLane)
{
    run(HK_AHRS::EKF_TYPE3);
    NavEKF3 &ekf = ahrs.ekf();
    ASSERT_EQ(ekf.activeCores(), 2u);
    NavEKF3_core &primary = *ekf.core(uint8_t(ekf.getPrimaryCoreIndex()));
    using Aid = NavEKF3_core::AidingMode;
    struct Case {
        const char *what;
        float ratio;
        Aid aiding;
        bool flow_valid;
        float terrain;
    };
    const Case cases[] = {
        {"relative aiding on valid flow", 0.25f, Aid::AID_RELATIVE, true, 0.5f},
        {"a failing range: ratio 4", 4.0f, Aid::AID_RELATIVE, true, 2.0f},
        {"flow stale", 0.25f, Aid::AID_RELATIVE, false, 0.0f},
        {"not aiding", 0.25f, Aid::AID_NONE, true, 0.0f},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        F::auxRngRatio(primary) = k.ratio;
        F::aiding(primary) = k.aiding;
        F::flowValid(primary) = k.flow_valid;
        const std::vector<mavlink_ekf_status_report_t> sent = reports();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_FLOAT_EQ(sent[0].terrain_alt_variance, k.terrain);
    }
}

TEST_F(EkfReportLink, TheDirectionCosineEstimatorSendsNoReport)
{
    run(HK_AHRS::EKF_TYPE_NONE);
    EXPECT_TRUE(reports().empty());
}

} // namespace
