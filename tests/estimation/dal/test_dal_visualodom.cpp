// Visual odometry as the estimator's source sets see it: the front ends'
// answer (VISO_TYPE set and a backend made), taken into the frame, and the
// sets' pre-arm check for a set taking external navigation (6), which
// refuses with "EK3 sources require VisualOdom" without one.
#include "estimation/HK_NavEKF_Source.hpp"
#include "estimation/ahrs/HK_AHRS_FrontEnds.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "sensors/baro/HK_Baro.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"
#include "sensors/visualodom/HK_VisualOdom.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/estimation/SensorFakes.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(DalVisualOdom, TheFrontEndsAnswerForAConfiguredSensorWithABackend)
{
    struct Case {
        const char *what;
        bool installed; // the front end handed to the AHRS's view
        int8_t type;    // VISO_TYPE
        bool init;      // the front end's start-up ran
        bool present;
    };
    const Case cases[] = {
        {"no front end", false, 1, true, false},
        {"VISO_TYPE 0", true, 0, true, false},
        {"MAVLink, before start-up", true, 1, false, false},
        {"MAVLink", true, 1, true, true},
        {"tracking camera", true, 2, true, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        hal_test::reset();
        mainloop_test::ParamStore store;
        HK_VisualOdom vo;
        store.add_group("VISO", &vo, HK_VisualOdom::var_info, 3);
        store.start();
        HK_InertialSensor ins;
        HK_Baro baro;
        HK_AHRS_FrontEnds sensors(ins, baro);
        vo._type.set(k.type);
        if (k.init) {
            vo.init();
        }
        if (k.installed) {
            sensors.set_visual_odom(&vo);
        }
        EXPECT_EQ(sensors.have_visual_odom(), k.present);
    }
}

TEST(DalVisualOdom, TheFrameCarriesItToTheSourceSetsPreArmCheck)
{
    // set 1 on external navigation alone (6), no set needing a barometer
    struct Case {
        bool present;
        const char *prearm;
    };
    const Case cases[] = {
        {false, "EK3 sources require VisualOdom"},
        {true, "ok"},
        {false, "EK3 sources require VisualOdom"},
    };
    hal_test::reset();
    hal_test::set_time_us(20000777); // off the other tests' sample times
    estimation_test::FakeSensors sensors;
    sensors.num_baros = 0;
    HK_NavEKF_Source src;
    for (const HK_Param::GroupInfo *g = HK_NavEKF_Source::var_info; g->type != HK_PARAM_NONE; g++) {
        const std::string name = g->name;
        HK_Int8 *p = reinterpret_cast<HK_Int8 *>(reinterpret_cast<uint8_t *>(&src) + g->offset);
        if (name == "1_POSXY" || name == "1_VELXY") {
            p->set(6);
        } else if (name == "1_VELZ" || name == "1_YAW" || name.find("_POSZ") != std::string::npos) {
            p->set(0);
        }
    }
    HK::dal().set_sensors(&sensors);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.present);
        sensors.visual_odom = k.present;
        hal_test::set_time_us(hal_test::now_us() + 20000);
        sensors.sample(0.02f);
        sensors.set.last_update_us = uint32_t(hal_test::now_us());
        HK::dal().start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
        EXPECT_EQ(HK::dal().visual_odom_enabled(), k.present);
        char msg[50] = "";
        const bool ok = src.pre_arm_check(true, msg, sizeof(msg));
        EXPECT_EQ(std::string(ok ? "ok" : msg), k.prearm);
    }
    HK::dal().set_sensors(nullptr);
}

// The other sources a set may name, each present or not in the frame: a
// set on optical flow (VELXY 5), wheel encoders (VELXY 7) or a rangefinder
// (POSZ 2) passes only with that sensor there; a rangefinder that does not
// face down does not count.
TEST(DalSources, TheFrameCarriesFlowWheelsAndADownwardRangefinder)
{
    struct Case {
        const char *param;
        int8_t value;
        bool flow, wheels;
        int rf_orientation; // -1 no rangefinder
        const char *prearm;
    };
    const Case cases[] = {
        {"1_VELXY", 5, false, false, -1, "EK3 sources require OpticalFlow"},
        {"1_VELXY", 5, true, false, -1, "ok"},
        {"1_VELXY", 7, false, false, -1, "EK3 sources require WheelEncoder"},
        {"1_VELXY", 7, false, true, -1, "ok"},
        {"1_POSZ", 2, false, false, -1, "EK3 sources require RangeFinder"},
        {"1_POSZ", 2, false, false, int(ROTATION_NONE), "EK3 sources require RangeFinder"},
        {"1_POSZ", 2, false, false, int(ROTATION_PITCH_270), "ok"},
    };
    hal_test::reset();
    hal_test::set_time_us(30000777);
    estimation_test::FakeSensors sensors;
    sensors.num_baros = 0;
    HK::dal().set_sensors(&sensors);
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.param) + " " + std::to_string(k.value) + " " + k.prearm);
        HK_NavEKF_Source src;
        for (const HK_Param::GroupInfo *g = HK_NavEKF_Source::var_info; g->type != HK_PARAM_NONE;
             g++) {
            const std::string name = g->name;
            HK_Int8 *p = reinterpret_cast<HK_Int8 *>(reinterpret_cast<uint8_t *>(&src) + g->offset);
            if (name.size() > 2 && (name[0] == '1' || name[0] == '2' || name[0] == '3')) {
                p->set(name == k.param ? k.value : 0);
            }
        }
        sensors.optical_flow = k.flow;
        sensors.wheel_encoder = k.wheels;
        sensors.rf_set.num_sensors = k.rf_orientation < 0 ? 0 : 1;
        sensors.rfs[0].orientation = uint8_t(k.rf_orientation < 0 ? 0 : k.rf_orientation);
        sensors.rfs[0].status = 4;
        sensors.rfs[0].distance_cm = 120;
        hal_test::set_time_us(hal_test::now_us() + 20000);
        sensors.sample(0.02f);
        sensors.set.last_update_us = uint32_t(hal_test::now_us());
        HK::dal().start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
        char msg[50] = "";
        const bool ok = src.pre_arm_check(true, msg, sizeof(msg));
        EXPECT_EQ(std::string(ok ? "ok" : msg), k.prearm);
    }
    HK::dal().set_sensors(nullptr);
}

} // namespace
