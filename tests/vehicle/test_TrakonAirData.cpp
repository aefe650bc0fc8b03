// The vehicle's air and water speed front end and wind vane on the booted
// board: their parameters under the vehicle's keys (ARSPD in the vehicle
// base's table, WNDVN_ in the second block), the wind vane's task, and
// the auxiliary switch that takes the airspeed sensors out of use.
#include "tests/support/NoVehicleServices.hpp"
#include "board_port/Semaphore.hpp"
#include "tests/board_port/StorageFixture.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"
#include "tests/scenario/ScenarioFixture.hpp"
#include "storage/StorageManager.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_Calibrator.hpp"
#include "vehicle/Trakon.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Boots a Trakon with its own parameter storage and checks parameters, scheduler rows and
// auxiliary functions from inside the running firmware. Each test builds a Firmware, hangs lambdas
// on the fixture's on_setup and on_loop, and calls boot(), which runs them. In the tests the name
// vehicle is the fixture's hook object, while v is the Trakon under test. The lambdas capture
// locals by reference and leave their findings there, so these must outlive boot(), and the checks
// after it read them.
class ParamServices : public hk_test::NoVehicleServices {
    void setup_sketch_defaults() override { HK_Param::setup_sketch_defaults(); }
};

// Member order matters: storage is built from store_services, and the vehicle takes services and
// the address of sem, so each is declared ahead of its user and destroyed after it.
struct Firmware {
    hk_test::FlashTestBoard chip;
    hk_test::TestServices store_services;
    ChibiOS::Storage storage{store_services, nullptr};
    ParamServices services;
    ChibiOS::Semaphore sem;
    Trakon vehicle{services, &sem};

    void setup()
    {
        // Storage is in place at both the HAL and the storage manager, and the chips are marked
        // absent, before vehicle.setup() runs, so setup already works with this test's store.
        HAL_ChibiOS::instance().storage = &storage;
        StorageManager::set_store(&storage, nullptr);
        vehicle.set_sensor_chips_absent();
        vehicle.setup();
    }
};

class TrakonAirData : public board_test::BoardFixture {
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        scenario_test::reset_peripherals();
    }
};

TEST_F(TrakonAirData, ParametersUnderTheVehiclesKeysAndTheWindVaneTask)
{
    Firmware fw;
    Trakon &v = fw.vehicle;
    std::vector<std::string> missing;
    bool task = false;
    vehicle.on_setup = [&] {
        fw.setup();
        hk_var_type type;
        for (const char *name :
             {"ARSPD_ENABLE", "ARSPD_OPTIONS", "ARSPD_WIND_GATE", "ARSPD_TYPE", "ARSPD_RATIO",
              "ARSPD_DEVID", "ARSPD2_TYPE", "ARSPD2_BUS", "WNDVN_TYPE", "WNDVN_DIR_V_MAX",
              "WNDVN_SPEED_OFS", "WNDVN_TRUE_FILT"}) {
            if (HK_Param::find(name, &type) == nullptr) {
                missing.push_back(name);
            }
        }
        const HK_Scheduler::Task *tasks = nullptr;
        uint8_t n = 0;
        uint32_t log_bit = 0;
        v.get_scheduler_tasks(tasks, n, log_bit);
        for (uint8_t i = 0; i < n; i++) {
            // The wind vane's: 20 Hz, 100 us, priority 30, between the
            // barometer (21) and the wheel encoders (36).
            if (tasks[i].priority == 30) {
                // The row must have a neighbour on each side. The strict comparisons also demand
                // that priority 30 is unique: a second row of 30 beside it would fail one of them.
                task = tasks[i].rate_hz == 20.0f && tasks[i].max_time_micros == 100 &&
                       tasks[i - 1].priority < 30 && tasks[i + 1].priority > 30;
            }
        }
    };
    vehicle.on_loop = [&] { v.loop(); };
    boot(3000000);
    EXPECT_TRUE(missing.empty()) << (missing.empty() ? "" : missing.front());
    EXPECT_TRUE(task);
    EXPECT_FLOAT_EQ(v.airspeed.params(0).ratio.get(), 2.0f);
    EXPECT_EQ(v.airspeed.params(0).pin.get(), 15);
    EXPECT_EQ(v.airspeed.params(1).pin.get(), 0);
    EXPECT_EQ(v.airspeed._options.get(), 11);
    EXPECT_FLOAT_EQ(v.windvane._speed_sensor_voltage_offset.get(), 1.346f);
}

TEST_F(TrakonAirData, OpticalFlowUnderKey251WithItsTaskAndCalibrationSwitch)
{
    Firmware fw;
    Trakon &v = fw.vehicle;
    std::vector<std::string> missing;
    bool task = false;
    vehicle.on_setup = [&] {
        fw.setup();
        hk_var_type type;
        for (const char *name : {"FLOW_TYPE", "FLOW_FXSCALER", "FLOW_FYSCALER", "FLOW_ORIENT_YAW",
                                 "FLOW_POS_X", "FLOW_POS_Z", "FLOW_ADDR", "FLOW_HGT_OVR"}) {
            if (HK_Param::find(name, &type) == nullptr) {
                missing.push_back(name);
            }
        }
        const HK_Scheduler::Task *tasks = nullptr;
        uint8_t n = 0;
        uint32_t log_bit = 0;
        v.get_scheduler_tasks(tasks, n, log_bit);
        for (uint8_t i = 0; i < n; i++) {
            // 200 Hz, 160 us, priority 11, between the rangefinders (9)
            // and the mode's update (12).
            if (tasks[i].priority == 11) {
                // Stricter than the wind vane's check: the neighbours must be exactly 9 and 12, so
                // a new task at priority 10 would fail here even with the table in order.
                task = tasks[i].rate_hz == 200.0f && tasks[i].max_time_micros == 160 &&
                       tasks[i - 1].priority == 9 && tasks[i + 1].priority == 12;
            }
        }
    };
    // Function 158 without a flow sensor refuses; with one it starts and
    // stops the calibration (on the running board: the texts need it).
    bool present_without = true, started = false, stopped = false;
    unsigned loops = 0;
    vehicle.on_loop = [&] {
        v.loop();
        // The switch is tried once, on the 50th loop; earlier and later loops only run the
        // vehicle. The three flags start at the opposite of what is expected, so a step that never
        // ran fails the test.
        if (++loops != 50) {
            return;
        }
        RC_AuxTargets *t = v.rc_channels.aux_targets();
        // Read before the type is set below, because this answer has to come from a vehicle
        // without a flow sensor.
        present_without = t->optflow_present();
        v.optflow._type.set(int8_t(HK_OpticalFlow::Type::MAVLINK));
        started = t->optflow_calibrate(true) && v.optflow.calibrator() != nullptr &&
                  v.optflow.calibrator()->state() == HK_OpticalFlow_Calibrator::CalState::RUNNING;
        stopped =
            t->optflow_calibrate(false) &&
            v.optflow.calibrator()->state() == HK_OpticalFlow_Calibrator::CalState::NOT_STARTED;
        v.optflow._type.set(0);
    };
    boot(3000000);
    EXPECT_TRUE(missing.empty()) << (missing.empty() ? "" : missing.front());
    EXPECT_TRUE(task);
    EXPECT_GE(loops, 50U);
    EXPECT_FALSE(present_without);
    EXPECT_TRUE(started);
    EXPECT_TRUE(stopped);
}

TEST_F(TrakonAirData, AuxSwitchTakesTheAirspeedSensorsOutOfUse)
{
    Firmware fw;
    Trakon &v = fw.vehicle;
    struct Step {
        RC_Channel::AuxSwitchPos pos;
        bool disabled;
    };
    // The middle position comes once after HIGH and once after LOW, to show that it holds the last
    // state: a middle that always disabled would fail the fourth step, one that always enabled the
    // second.
    const Step STEPS[] = {
        {RC_Channel::AuxSwitchPos::HIGH, true},
        {RC_Channel::AuxSwitchPos::MIDDLE, true}, // middle keeps it
        {RC_Channel::AuxSwitchPos::LOW, false},
        {RC_Channel::AuxSwitchPos::MIDDLE, false},
    };
    std::vector<bool> seen;
    vehicle.on_setup = [&] {
        fw.setup();
        RC_Channel *c = v.rc_channels.channel(6);
        // A failed ASSERT returns from this lambda only, and the boot goes on. The size check
        // after boot() then stops the test, as seen would hold fewer than four entries.
        ASSERT_NE(c, nullptr);
        for (const Step &s : STEPS) {
            EXPECT_TRUE(c->run_aux_function(RC_Channel::DISABLE_AIRSPEED_USE, s.pos,
                                            RC_Channel::AuxFuncTriggerSource::RC));
            seen.push_back(v.airspeed.force_disable_use());
        }
    };
    vehicle.on_loop = [&] { v.loop(); };
    boot(3000000);
    ASSERT_EQ(seen.size(), 4u) << console.text;
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i], STEPS[i].disabled) << i;
    }
}

} // namespace
