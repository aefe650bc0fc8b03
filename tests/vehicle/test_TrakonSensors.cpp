// The vehicle's battery monitors, RPM sensors and wheel encoders
// on the booted board: their parameters under the vehicle's keys, their
// tasks in the scheduler, and a low-voltage failsafe reaching the
// vehicle's callback while armed.
#include "tests/support/NoVehicleServices.hpp"
#include "board_port/Semaphore.hpp"
#include "core/mainloop/HK_VehicleServices.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "tests/board_port/StorageFixture.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"
#include "tests/scenario/ScenarioFixture.hpp"
#include "tests/support/ImuChips.hpp"
#include "sensors/battery/HK_BattMonitor_Analog.hpp"
#include "sim/board/AnalogPins.hpp"
#include "sim/board/I2cBuses.hpp"
#include "sim/board/KernelClock.hpp"
#include "sim/devices/battery/BatteryPack.hpp"
#include "sim/devices/battery/PowerModule.hpp"
#include "sim/devices/battery/SmartBatteryModel.hpp"
#include "storage/StorageManager.hpp"
#include "vehicle/Trakon.hpp"

#include <gtest/gtest.h>

#include "sim/board/ImageFile.hpp"
#include "tests/support/BaroChips.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace {

std::vector<std::string> sensor_texts;

class ParamServices : public hk_test::NoVehicleServices {
    void setup_sketch_defaults() override { HK_Param::setup_sketch_defaults(); }
    // The safety switch's start state (BRD_SAFETY_DEFLT), on the first loop.
    void init_safety() override
    {
        if (HK_BoardConfig *board = HK::boardConfig()) {
            board->init_safety();
        }
    }
};

struct Firmware {
    hk_test::FlashTestBoard chip;
    hk_test::TestServices store_services;
    ChibiOS::Storage storage{store_services, nullptr};
    ParamServices services;
    ChibiOS::Semaphore sem;
    Trakon vehicle{services, &sem};

    void setup()
    {
        HAL_ChibiOS::instance().storage = &storage;
        StorageManager::set_store(&storage, nullptr);
        vehicle.setup();
    }
};

class TrakonSensors : public board_test::BoardFixture {
protected:
    std::unique_ptr<sim::SpiBuses> spi_buses;
    std::unique_ptr<hk_test::ImuChips> imu_chips;
    std::unique_ptr<hk_test::BaroChips> baro_chips;

    void SetUp() override
    {
        BoardFixture::SetUp();
        scenario_test::reset_peripherals();
        spi_buses.reset(new sim::SpiBuses());
        imu_chips.reset(new hk_test::ImuChips(*spi_buses));
        baro_chips.reset(new hk_test::BaroChips(*spi_buses, *imu_chips));
        sensor_texts.clear();
        HK_HAL::StatusTextSink::set([](uint8_t, const char *t) { sensor_texts.push_back(t); });
    }
    void TearDown() override
    {
        HK_HAL::StatusTextSink::set(nullptr);
        baro_chips.reset();
        imu_chips.reset();
        spi_buses.reset();
        BoardFixture::TearDown();
    }
};

TEST_F(TrakonSensors, ParametersUnderTheVehiclesKeys)
{
    Firmware fw;
    Trakon &v = fw.vehicle;
    std::vector<std::string> missing;
    vehicle.on_setup = [&] {
        fw.setup();
        hk_var_type type;
        for (const char *name :
             {"BATT_MONITOR", "BATT_CAPACITY", "BATT9_LOW_VOLT", "RPM1_TYPE", "RPM2_PIN",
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

TEST_F(TrakonSensors, LowVoltageWhileArmedReachesTheVehicleAfterTheTimer)
{
    // A voltage-only monitor on PC0 reading 1.0 V (unit multiplier),
    // below LOW_VOLT 1.05 V, armed from 2 s on: the vehicle hears of it
    // once the voltage has stayed low for more than 10 s.
    // No safety switch holding the outputs, so arming makes the board armed.
    static const char defaults[] =
        "BATT_MONITOR 3\nBATT_LOW_VOLT 1.05\nBATT_FS_LOW_ACT 2\nBRD_SAFETY_DEFLT 0\n";
    sim::AnalogPins pins;
    pins.set_voltage(10, 1.0);
    Firmware fw;
    Trakon &v = fw.vehicle;
    // The board reads its defaults from the image's "defaults.parm".
    sim::ImageFile defaults_file;
    ASSERT_TRUE(defaults_file.install("defaults.parm", defaults));
    uint32_t armed_ms = 0;
    uint32_t called_ms = 0;
    vehicle.on_setup = [&] { fw.setup(); };
    vehicle.on_loop = [&] {
        v.loop();
        if (armed_ms == 0 && HK_HAL::millis() >= 2000) {
            // Armed as a ground station would, checks skipped.
            ASSERT_TRUE(v.arming.arm(HK_Arming::Method::MAVLINK, false));
            armed_ms = HK_HAL::millis();
        }
        if (called_ms == 0 && v.battery_failsafe_count > 0) {
            called_ms = HK_HAL::millis();
        }
        if (HK_HAL::millis() >= 14500) {
            (void)v.arming.disarm(HK_Arming::Method::MAVLINK);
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

namespace {

TEST_F(TrakonSensors, PowerModuleMonitorFollowsThePackOverAVaryingLoad)
{
    // BATT_MONITOR 4 with the power module's multipliers; the load steps
    // through 2..20 A every 5 s for 3 minutes. Every read (10 Hz) compares
    // the monitor with the pack: voltage within 0.05 V, current within
    // 0.1 A (away from the steps), consumed charge within 1 % + 1 mAh, energy within 1 %, and
    // the resting voltage within 0.2 V of the open-circuit voltage once
    // a few steps have passed.
    static const char defaults[] = "BATT_MONITOR 4\nBATT_CAPACITY 5000\n";
    sim::AnalogPins pins;
    sim::KernelClock clock;
    sim::BatteryPack::Config cfg;
    cfg.resistance_ohm = 0.03;
    sim::BatteryPack pack(cfg);
    sim::PowerModule power(clock, pins, pack);
    Firmware fw;
    Trakon &v = fw.vehicle;
    // The board reads its defaults from the image's "defaults.parm".
    sim::ImageFile defaults_file;
    ASSERT_TRUE(defaults_file.install("defaults.parm", defaults));
    static const double loads[] = {2.0, 20.0, 8.0, 14.0, 5.0, 18.0, 11.0, 3.0};
    double start_mah = 0.0, start_wh = 0.0;
    float start_fw_mah = 0.0f, start_fw_wh = 0.0f;
    bool started = false;
    uint32_t checked = 0, bad_v = 0, bad_i = 0, bad_mah = 0, bad_wh = 0, bad_rest = 0;
    uint32_t last_read_ms = 0;
    vehicle.on_setup = [&] {
        fw.setup();
        auto *a = static_cast<HK_BattMonitor_Analog *>(v.battery.backend(0));
        ASSERT_NE(a, nullptr);
        a->_volt_multiplier.set(float(sim::PowerModule::VOLT_DIVIDER));
        a->_curr_amp_per_volt.set(float(sim::PowerModule::AMPS_PER_VOLT));
        ASSERT_TRUE(power.start());
    };
    vehicle.on_loop = [&] {
        v.loop();
        const uint32_t now = HK_HAL::millis();
        power.set_load_a(loads[(now / 5000) % (sizeof(loads) / sizeof(loads[0]))]);
        // Compare once per read, just after it (the state changes at 10 Hz).
        const uint32_t read_ms = now / 100 * 100;
        // Start-up (the sensors' calibrations) is over by 6 s.
        if (read_ms == last_read_ms || now < 6000) {
            return;
        }
        last_read_ms = read_ms;
        float fw_mah = 0.0f, fw_wh = 0.0f, fw_a = 0.0f;
        if (!v.battery.consumed_mah(fw_mah, 0) || !v.battery.consumed_wh(fw_wh, 0) ||
            !v.battery.current_amps(fw_a, 0)) {
            return;
        }
        if (!started) {
            started = true;
            start_mah = pack.consumed_mah();
            start_wh = pack.consumed_wh();
            start_fw_mah = fw_mah;
            start_fw_wh = fw_wh;
            return;
        }
        checked++;
        // The board averages its samples between reads, so a read that
        // spans a load step sees a blend of both: voltage and current are
        // compared away from the steps only.
        const bool near_step = now % 5000 < 300;
        if (!near_step) {
            bad_v +=
                std::fabs(double(v.battery.voltage(0)) - pack.terminal_voltage()) > 0.05 ? 1 : 0;
            bad_i += std::fabs(double(fw_a) - pack.current_a()) > 0.1 ? 1 : 0;
        }
        const double mah = pack.consumed_mah() - start_mah;
        const double wh = pack.consumed_wh() - start_wh;
        bad_mah += std::fabs(double(fw_mah - start_fw_mah) - mah) > 0.01 * mah + 1.0 ? 1 : 0;
        bad_wh += std::fabs(double(fw_wh - start_fw_wh) - wh) > 0.01 * wh + 0.02 ? 1 : 0;
        if (now > 30000) {
            bad_rest += std::fabs(double(v.battery.voltage_resting_estimate(0)) -
                                  pack.open_circuit_voltage()) > 0.2
                            ? 1
                            : 0;
        }
    };
    boot(180000000);
    EXPECT_GT(checked, 1500u);
    EXPECT_EQ(bad_v, 0u);
    EXPECT_EQ(bad_i, 0u);
    EXPECT_EQ(bad_mah, 0u);
    EXPECT_EQ(bad_wh, 0u);
    EXPECT_EQ(bad_rest, 0u);
    uint8_t pct = 0;
    ASSERT_TRUE(v.battery.capacity_remaining_pct(pct, 0));
    float mah = 0.0f;
    ASSERT_TRUE(v.battery.consumed_mah(mah, 0));
    EXPECT_EQ(pct, uint8_t((5000.0f - mah) * 100.0f / 5000.0f));
}

TEST_F(TrakonSensors, SmartBatteryOnTheBoardsBus)
{
    // The generic driver through the board's I2C stack against the
    // simulated smart battery on I2C2 (firmware bus 1), at 3 A.
    static const char defaults[] = "BATT_MONITOR 7\n";
    sim::I2cBuses i2c;
    sim::BatteryPack pack;
    pack.step(3.0, 0.001);
    sim::SmartBatteryModel battery(pack, sim::SmartBatteryModel::Variant::GENERIC);
    ASSERT_TRUE(i2c.attach(2, sim::SmartBatteryModel::ADDRESS, &battery));
    Firmware fw;
    Trakon &v = fw.vehicle;
    // The board reads its defaults from the image's "defaults.parm".
    sim::ImageFile defaults_file;
    ASSERT_TRUE(defaults_file.install("defaults.parm", defaults));
    // Sampled on the board near the end (the accessors read its clock).
    bool healthy = false, have_amps = false, have_temp = false;
    float volts = 0.0f, amps = 0.0f, t = 0.0f;
    vehicle.on_setup = [&] { fw.setup(); };
    vehicle.on_loop = [&] {
        v.loop();
        if (HK_HAL::millis() >= 19500 && !healthy) {
            healthy = v.battery.healthy(0);
            volts = v.battery.voltage(0);
            have_amps = v.battery.current_amps(amps, 0);
            have_temp = v.battery.get_temperature(t, 0);
        }
    };
    boot(20000000);
    EXPECT_TRUE(healthy);
    EXPECT_NEAR(double(volts), pack.terminal_voltage(), 0.001);
    ASSERT_TRUE(have_amps);
    EXPECT_NEAR(amps, 3.0f, 0.001f);
    EXPECT_EQ(v.battery.params(0)._pack_capacity.get(), 5000);
    EXPECT_EQ(v.battery.params(0)._serial_number.get(), 4242);
    ASSERT_TRUE(v.battery.has_cell_voltages(0));
    EXPECT_NEAR(v.battery.get_cell_voltages(0)[3], pack.terminal_voltage() / 4 * 1000, 1.0);
    EXPECT_EQ(v.battery.get_cell_voltages(0)[4], HK_BattMonitor::CELL_NONE);
    ASSERT_TRUE(have_temp);
    EXPECT_NEAR(t, 298.2f - 273.15f, 0.01f); // 2982 in 0.1 K
}

} // namespace
