// The stand-in vehicle's battery monitors, RPM sensors and wheel encoders
// on the booted board: their parameters under the vehicle's keys, their
// tasks in the scheduler, and a low-voltage failsafe reaching the
// vehicle's callback while armed.
#include "board_port/Semaphore.hpp"
#include "core/mainloop/HK_VehicleServices.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "tests/board_port/StorageFixture.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"
#include "tests/scenario/ScenarioFixture.hpp"
#include "tests/support/ImuChips.hpp"
#include "sim/board/AnalogPins.hpp"
#include "storage/StorageManager.hpp"
#include "vehicle/HK_StandInVehicle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::vector<std::string> sensor_texts;

class ParamServices : public HK_VehicleServices
{
    void setup_sketch_defaults() override { HK_Param::setup_sketch_defaults(); }
};

struct Firmware {
    hk_test::FlashTestBoard chip;
    hk_test::TestServices store_services;
    ChibiOS::Storage storage{store_services, nullptr};
    ParamServices services;
    ChibiOS::Semaphore sem;
    HK_StandInVehicle vehicle{services, &sem};

    void setup()
    {
        HAL_ChibiOS::instance().storage = &storage;
        StorageManager::set_store(&storage, nullptr);
        vehicle.setup();
    }
};

class StandInSensors : public board_test::BoardFixture
{
protected:
    std::unique_ptr<sim::SpiBuses> spi_buses;
    std::unique_ptr<hk_test::ImuChips> imu_chips;

    void SetUp() override
    {
        BoardFixture::SetUp();
        scenario_test::reset_peripherals();
        spi_buses.reset(new sim::SpiBuses());
        imu_chips.reset(new hk_test::ImuChips(*spi_buses));
        sensor_texts.clear();
        HK_HAL::StatusTextSink::set([](uint8_t, const char *t) { sensor_texts.push_back(t); });
    }
    void TearDown() override
    {
        HK_HAL::StatusTextSink::set(nullptr);
        imu_chips.reset();
        spi_buses.reset();
        BoardFixture::TearDown();
    }
};

TEST_F(StandInSensors, ParametersUnderTheVehiclesKeys)
{
    Firmware fw;
    HK_StandInVehicle &v = fw.vehicle;
    std::vector<std::string> missing;
    vehicle.on_setup = [&] {
        fw.setup();
        hk_var_type type;
        for (const char *name : {"BATT_MONITOR", "BATT_CAPACITY", "BATT9_LOW_VOLT", "RPM1_TYPE", "RPM2_PIN",
                                 "WENC_TYPE", "WENC2_PINA", "WRC_ENABLE", "WRC_RATE_P", "WRC2_RATE_FF"}) {
            if (HK_Param::find(name, &type) == nullptr) {
                missing.push_back(name);
            }
        }
    };
    vehicle.on_loop = [&] { v.loop(); };
    boot(2000000);
    EXPECT_TRUE(missing.empty()) << missing.front();
    EXPECT_EQ(v.wheel_encoder._pina[1].get(), 53);
    EXPECT_FLOAT_EQ(v.wheel_rate_control._rate_pid0.kP(), 2.0f);
    EXPECT_EQ(v.battery.params(0)._pack_capacity.get(), 3300);
    EXPECT_EQ(v.battery.num_instances(), 0);
}

TEST_F(StandInSensors, LowVoltageWhileArmedReachesTheVehicleAfterTheTimer)
{
    // A voltage-only monitor on PC0 reading 1.0 V (unit multiplier),
    // below LOW_VOLT 1.05 V, armed from 2 s on: the vehicle hears of it
    // once the voltage has stayed low for more than 10 s.
    static const char defaults[] = "BATT_MONITOR 3\nBATT_LOW_VOLT 1.05\nBATT_FS_LOW_ACT 2\n";
    sim::AnalogPins pins;
    pins.set_voltage(10, 1.0);
    Firmware fw;
    HK_StandInVehicle &v = fw.vehicle;
    v.set_param_defaults(defaults, int32_t(sizeof(defaults) - 1));
    uint32_t armed_ms = 0;
    uint32_t called_ms = 0;
    vehicle.on_setup = [&] { fw.setup(); };
    vehicle.on_loop = [&] {
        v.loop();
        if (armed_ms == 0 && HK_HAL::millis() >= 2000) {
            hal.util->set_soft_armed(true);
            armed_ms = HK_HAL::millis();
        }
        if (called_ms == 0 && v.battery_failsafe_count > 0) {
            called_ms = HK_HAL::millis();
        }
        if (HK_HAL::millis() >= 14500) {
            hal.util->set_soft_armed(false);
        }
    };
    boot(15000000);
    EXPECT_NEAR(v.battery.voltage(0), 1.0f, 0.002f);
    ASSERT_EQ(v.battery_failsafe_count, 1u);
    EXPECT_STREQ(v.last_battery_failsafe, "low");
    EXPECT_EQ(v.last_battery_failsafe_action, 2);
    // The episode starts at the first armed read; the level counts after
    // more than 10 s of it.
    EXPECT_GT(called_ms, armed_ms + 10000);
    EXPECT_LT(called_ms, armed_ms + 10300);
    bool text = false;
    for (const auto &t : sensor_texts) {
        text |= t.rfind("Battery 1 is low 1.00V used ", 0) == 0;
        // The task table stays sorted by priority with the new rows.
        EXPECT_NE(t.rfind("Internal Errors", 0), 0u) << t;
    }
    EXPECT_TRUE(text);
}

} // namespace
