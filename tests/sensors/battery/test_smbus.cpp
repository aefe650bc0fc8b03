// The smart-battery drivers against a scripted battery: packet error
// checking decided from the battery, the values and fixed settings taken
// from it, the cell count learned, errors dropping one read, health
// timing, the SUI and Maxell variants, and the interim record that keeps
// a reader from pairing values of two polls.
#include "sensors/battery/HK_BattMonitor_SMBus_Generic.hpp"
#include "sensors/battery/HK_BattMonitor_SMBus_NeoDesign.hpp"
#include "sensors/battery/HK_BattMonitor_SMBus_SUI.hpp"
#include "tests/sensors/battery/BattFixture.hpp"
#include "tests/sensors/battery/SmartBatteryScript.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace batt_test {
namespace {

// A generic battery: 16.0 V of four 4.0 V cells, 2 A discharge, 25.05 °C,
// 5000 mAh full with 4000 left, serial 1234, 17 cycles.
void fill_generic(SmartBatteryScript &b, uint16_t spec_version, const char *name)
{
    b.words = {{0x09, 16000}, {0x0A, uint16_t(int16_t(-2000))},
               {0x08, 2982},  {0x0F, 4000},
               {0x10, 5000},  {0x1C, 1234},
               {0x17, 17},    {0x1A, uint16_t(0x0001 | (spec_version << 4))},
               {0x3F, 4000},  {0x3E, 4010},
               {0x3D, 3990},  {0x3C, 4000}};
    b.blocks[0x20] = std::vector<uint8_t>(name, name + strlen(name));
}

class SMBus : public BattFixture {
protected:
    void start(int8_t type)
    {
        i2c.respond = [this](uint8_t cmd, uint8_t *buf, uint32_t len) {
            reads.insert(cmd);
            return battery.respond(cmd, buf, len);
        };
        build();
        mon->params(0)._type.set(type);
        mon->init();
        ASSERT_NE(i2c.last, nullptr);
        dev = i2c.last;
        ASSERT_TRUE(bool(dev->callback));
    }
    // Runs the bus poll and the front end's read every period for ms.
    void run_for(uint64_t ms)
    {
        const uint64_t step = dev->period_us / 1000;
        for (uint64_t t = 0; t < ms; t += step) {
            now_ms += step;
            set_time_ms(now_ms);
            dev->callback();
            if ((now_ms % 100) == 0) {
                mon->read();
            }
        }
    }

    SmartBatteryScript battery;
    FakeI2CDevice *dev = nullptr;
    std::set<uint8_t> reads;
    uint64_t now_ms = 1000;
};

TEST_F(SMBus, GenericReadsTheBatteryWithAndWithoutChecks)
{
    struct Case {
        const char *what;
        int8_t type;
        uint16_t version;
        const char *name;
        bool battery_pec;
        int32_t capacity;
    } cases[] = {
        {"version 3 checks", 7, 3, "SmartBat", true, 5000},
        {"version 2 has none", 7, 2, "SmartBat", false, 5000},
        {"maxell name has none", 7, 3, "Hitachi maxell", false, 5000},
        {"maxell counts 2 mAh units", 16, 3, "Hitachi maxell", false, 10000},
        {"rotoye", 19, 3, "Rotoye", true, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fill_generic(battery, c.version, c.name);
        battery.pec = c.battery_pec;
        start(c.type);
        EXPECT_EQ(i2c.bus, 1);
        EXPECT_EQ(i2c.address, 0x0B);
        EXPECT_EQ(i2c.clock, 100000u);
        EXPECT_TRUE(i2c.smbus);
        EXPECT_EQ(i2c.timeout_ms, 20u);
        EXPECT_EQ(dev->period_us, 100000u);
        run_for(1000);
        EXPECT_TRUE(mon->healthy(0));
        EXPECT_NEAR(mon->voltage(0), 16.0f, 1e-4f);
        float v = 0.0f;
        ASSERT_TRUE(mon->current_amps(v, 0));
        EXPECT_NEAR(v, 2.0f, 1e-4f);
        ASSERT_TRUE(mon->get_temperature(v, 0));
        EXPECT_NEAR(v, 298.2f - 273.15f, 1e-3f);
        EXPECT_EQ(mon->params(0)._pack_capacity.get(), c.capacity);
        EXPECT_EQ(mon->params(0)._serial_number.get(), 1234);
        ASSERT_TRUE(mon->consumed_mah(v, 0));
        EXPECT_NEAR(v, float(c.capacity) / 5.0f, 1e-3f);
        uint16_t cycles = 0;
        ASSERT_TRUE(mon->get_cycle_count(cycles, 0));
        EXPECT_EQ(cycles, 17);
        ASSERT_TRUE(mon->has_cell_voltages(0));
        EXPECT_EQ(mon->get_cell_voltages(0)[1], 4010);
        EXPECT_EQ(mon->get_cell_voltages(0)[4], HK_BattMonitor::CELL_NONE);
        TearDown();
        SetUp();
        battery.words.clear();
        battery.blocks.clear();
        reads.clear();
        now_ms = 1000;
    }
}

TEST_F(SMBus, RotoyeTakesTheHotterTemperature)
{
    fill_generic(battery, 3, "Rotoye");
    battery.words[0x48] = 3081; // 35.0 °C against 25.05 °C
    start(19);
    run_for(500);
    float t = 0.0f;
    ASSERT_TRUE(mon->get_temperature(t, 0));
    EXPECT_NEAR(t, 308.1f - 273.15f, 1e-3f);
}

TEST_F(SMBus, CellCountIsFixedAfterFifteenSecondsOfHealth)
{
    fill_generic(battery, 3, "SmartBat");
    start(7);
    auto *g = static_cast<HK_BattMonitor_SMBus_Generic *>(mon->backend(0));
    run_for(14000);
    EXPECT_FALSE(g->cell_count_fixed());
    EXPECT_EQ(g->cell_count(), 12);
    run_for(2000);
    ASSERT_TRUE(g->cell_count_fixed());
    EXPECT_EQ(g->cell_count(), 4);
    reads.clear();
    run_for(1000);
    EXPECT_TRUE(reads.count(0x3C));
    EXPECT_FALSE(reads.count(0x3B)); // cell 5 no longer asked for
}

TEST_F(SMBus, CellsWithoutValuesExpireAfterFiveSeconds)
{
    fill_generic(battery, 3, "SmartBat");
    start(7);
    run_for(1000);
    EXPECT_EQ(mon->get_cell_voltages(0)[3], 4000);
    battery.set_word(0x3C, 0); // cell 4 stops reporting
    run_for(4900);
    EXPECT_EQ(mon->get_cell_voltages(0)[3], 4000);
    run_for(300);
    EXPECT_EQ(mon->get_cell_voltages(0)[3], HK_BattMonitor::CELL_NONE);
    EXPECT_EQ(mon->get_cell_voltages(0)[2], 3990);
}

TEST_F(SMBus, AWrongCheckByteDropsThatReadOnly)
{
    fill_generic(battery, 3, "SmartBat");
    start(7);
    run_for(500);
    // The battery's voltage changes but its answers now fail the check:
    // the old voltage stays, the current (checked separately) is not read
    // either, and after 5 s without a voltage the battery is unhealthy.
    battery.set_word(0x09, 15000);
    battery.set_word(0x0A, uint16_t(int16_t(-3000)));
    battery.wrong_pec = true;
    run_for(1000);
    EXPECT_NEAR(mon->voltage(0), 16.0f, 1e-4f);
    float a = 0.0f;
    ASSERT_TRUE(mon->current_amps(a, 0));
    EXPECT_NEAR(a, 2.0f, 1e-4f);
    EXPECT_TRUE(mon->healthy(0));
    battery.wrong_pec = false;
    run_for(200);
    EXPECT_NEAR(mon->voltage(0), 15.0f, 1e-4f);
    ASSERT_TRUE(mon->current_amps(a, 0));
    EXPECT_NEAR(a, 3.0f, 1e-4f);
}

TEST_F(SMBus, SilenceMakesItUnhealthyAfterFiveSeconds)
{
    fill_generic(battery, 3, "SmartBat");
    start(7);
    run_for(1000);
    ASSERT_TRUE(mon->healthy(0));
    battery.silent = true;
    run_for(4900);
    EXPECT_TRUE(mon->healthy(0));
    run_for(300);
    EXPECT_FALSE(mon->healthy(0));
    char buf[64] = {};
    EXPECT_FALSE(mon->arming_checks(sizeof(buf), buf));
    EXPECT_STREQ(buf, "Battery 1 unhealthy");
    float t;
    run_for(5000);
    EXPECT_FALSE(mon->get_temperature(t, 0)); // stale after 5 s
}

TEST_F(SMBus, ABatteryThatNeverAnswersIsUnhealthyAndNotChecked)
{
    battery.silent = true;
    start(7);
    run_for(2000);
    EXPECT_FALSE(mon->healthy(0));
    EXPECT_EQ(mon->params(0)._pack_capacity.get(), 0);
    EXPECT_EQ(mon->params(0)._serial_number.get(), -1);
    uint8_t pct;
    EXPECT_FALSE(mon->capacity_remaining_pct(pct, 0));
    EXPECT_FALSE(mon->reset_remaining(0, 100.0f));
}

TEST_F(SMBus, SuiSixCellsShareTheRestOfThePack)
{
    struct Case {
        bool pack_answers;
        uint16_t pack_mv;
        uint16_t cell56_mv;
        float volts;
    } cases[] = {
        {true, 25200, 4200, 25.2f},
        {true, 24000, 3600, 24.0f},
        {true, 16000, 0, 16.8f}, // below the four cells: the sum holds
        {false, 0, 4200, 25.2f}, // no pack voltage: a quarter of the sum each
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pack_mv);
        battery.pec = false;
        battery.blocks[0x28] = {0x68, 0x10, 0x68, 0x10, 0x68, 0x10, 0x68, 0x10}; // 4 x 4200
        if (c.pack_answers) {
            battery.words[0x09] = c.pack_mv;
        }
        const int32_t ma = -1500;
        battery.raw[0x2A] = {uint8_t(ma), uint8_t(ma >> 8), uint8_t(ma >> 16), uint8_t(ma >> 24)};
        battery.words[0x10] = 6000;
        start(14);
        EXPECT_EQ(i2c.bus, 0);
        EXPECT_EQ(dev->period_us, 50000u);
        EXPECT_EQ(dev->retries, 2);
        run_for(1000);
        EXPECT_TRUE(mon->healthy(0));
        EXPECT_NEAR(mon->voltage(0), c.volts, 1e-3f);
        const uint16_t *cells = mon->get_cell_voltages(0);
        EXPECT_EQ(cells[3], 4200);
        EXPECT_EQ(cells[4], c.cell56_mv);
        EXPECT_EQ(cells[5], c.cell56_mv);
        EXPECT_EQ(cells[6], HK_BattMonitor::CELL_NONE);
        float a = 0.0f;
        ASSERT_TRUE(mon->current_amps(a, 0));
        EXPECT_NEAR(a, 1.5f, 1e-4f);
        TearDown();
        SetUp();
        battery.words.clear();
        battery.blocks.clear();
        battery.raw.clear();
        now_ms = 1000;
    }
}

TEST_F(SMBus, NeoDesignSumsItsCells)
{
    battery.words = {{0x5C, 3},    {0x30, 3700},  {0x31, 3710},
                     {0x32, 3690}, {0x09, 11000}, {0x0A, uint16_t(int16_t(-500))}};
    start(15);
    EXPECT_EQ(i2c.bus, 0);
    run_for(500);
    EXPECT_TRUE(mon->healthy(0));
    EXPECT_NEAR(mon->voltage(0), 11.1f, 1e-4f);
    // One cell fails: the pack voltage takes over.
    battery.words.erase(0x31);
    run_for(200);
    EXPECT_NEAR(mon->voltage(0), 11.0f, 1e-4f);
    float a;
    ASSERT_TRUE(mon->current_amps(a, 0));
    EXPECT_NEAR(a, 0.5f, 1e-4f);
}

TEST_F(SMBus, AReadInTheMiddleOfAPollSeesThePreviousPoll)
{
    // The main thread may run while the bus thread is between the voltage
    // and the current of one poll; it must see the last whole poll.
    fill_generic(battery, 3, "SmartBat");
    start(7);
    run_for(500);
    battery.words[0x09] = 13000;
    battery.words[0x0A] = uint16_t(int16_t(-3000));
    bool checked = false;
    dev->respond = [&](uint8_t cmd, uint8_t *buf, uint32_t len) {
        if (cmd == 0x0A && !checked) {
            checked = true;
            mon->read();
            float a = 0.0f;
            EXPECT_TRUE(mon->current_amps(a, 0));
            EXPECT_NEAR(mon->voltage(0), 16.0f, 1e-4f);
            EXPECT_NEAR(a, 2.0f, 1e-4f);
        }
        return battery.respond(cmd, buf, len);
    };
    dev->callback();
    ASSERT_TRUE(checked);
    mon->read();
    float a = 0.0f;
    ASSERT_TRUE(mon->current_amps(a, 0));
    EXPECT_NEAR(mon->voltage(0), 13.0f, 1e-4f);
    EXPECT_NEAR(a, 3.0f, 1e-4f);
}

// The interim record under a real lock: the bus poll runs on its own
// thread while the main thread reads, and the battery changes voltage and
// current together between polls (V = 10 V + k, I = k A). Every state the
// reader sees belongs to one poll.
class MutexSemaphore : public HK_HAL::Semaphore {
public:
    bool take(uint32_t) override
    {
        _m.lock();
        return true;
    }
    bool take_nonblocking() override { return _m.try_lock(); }
    bool give() override
    {
        _m.unlock();
        return true;
    }

private:
    std::mutex _m;
};

class LockingUtil : public hal_test::FakeUtil {
public:
    // A new one each time; the caller owns it, as with the board's.
    HK_HAL::Semaphore *new_semaphore() override { return new MutexSemaphore(); }
};

TEST_F(SMBus, AReaderNeverPairsValuesOfTwoPolls)
{
    LockingUtil util;
    HK_HAL::Util *saved = hal.util;
    HK_HAL::get_HAL_mutable().util = &util;
    fill_generic(battery, 3, "SmartBat");
    start(7);
    dev->callback(); // decides on checks, first values
    std::atomic<bool> done{false};
    std::thread bus([&] {
        for (int k = 1; k <= 2000; k++) {
            {
                std::lock_guard<std::mutex> g(battery.lock);
                battery.words[0x09] = uint16_t(10000 + 1000 * (k % 8));
                battery.words[0x0A] = uint16_t(int16_t(-1000 * (k % 8)));
            }
            dev->callback();
        }
        done = true;
    });
    int mixed = 0;
    int samples = 0;
    while (!done) {
        mon->read();
        float a = 0.0f;
        if (mon->current_amps(a, 0) && mon->healthy(0)) {
            samples++;
            if (std::fabs((mon->voltage(0) - 10.0f) - a) > 1e-3f) {
                mixed++;
            }
        }
    }
    bus.join();
    EXPECT_EQ(mixed, 0) << "of " << samples;
    HK_HAL::get_HAL_mutable().util = saved;
}

} // namespace
} // namespace batt_test
