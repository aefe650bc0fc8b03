// Bus threads: created by the first periodic callback, named after their
// bus, running callbacks with the bus held, skipping missed runs, and
// adjusting periods only from the bus thread.
#include "board_port/I2CDeviceManager.hpp"
#include "board_port/SPIDeviceManager.hpp"
#include "hal/WithSemaphore.hpp"
#include "sim/board/I2cBuses.hpp"
#include "sim/board/SpiBuses.hpp"
#include "tests/board_port/BusFixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int count_threads_named(const char *name)
{
    int n = 0;
    for (thread_t *tp = chRegFirstThread(); tp; tp = chRegNextThread(tp)) {
        if (std::string(chRegGetThreadNameX(tp)) == name) {
            n++;
        }
    }
    return n;
}

struct Probe {
    HK_HAL::Device *dev = nullptr;
    uint32_t runs = 0;
    uint32_t held = 0;
    std::string thread;
    uint32_t busy_us = 0;
    std::vector<uint64_t> times;
    HK_HAL::Device::PeriodicHandle handle = nullptr;
    uint32_t new_period_us = 0;
    bool adjusted = false;

    void tick()
    {
        runs++;
        times.push_back(HK_HostKernel::now_us());
        thread = chRegGetThreadNameX(chThdGetSelfX());
        if (static_cast<ChibiOS::Semaphore *>(dev->get_semaphore())->check_owner()) {
            held++;
        }
        if (busy_us) {
            HK_HostKernel::consume_us(busy_us);
        }
        if (new_period_us && !adjusted) {
            adjusted = dev->adjust_periodic_callback(handle, new_period_us);
        }
    }
    HK_HAL::Device::PeriodicCb cb()
    {
        return HK_HAL::Device::PeriodicCb::bind<Probe, &Probe::tick>(this);
    }
};

struct BusThreadFixture : ::testing::Test {
    hk_test::FreshBoard fresh;
    hk_test::RecordingServices services;
    sim::SpiBuses spi_buses;
    sim::I2cBuses i2c_buses;
    ChibiOS::SPIDeviceManager spi{services};
    ChibiOS::I2CDeviceManager i2c{services};
};

TEST_F(BusThreadFixture, OneKilohertzCallbackRunsOnItsBusThreadHoldingTheBus)
{
    struct Case {
        bool use_spi;
        const char *thread;
        tprio_t prio;
    };
    const Case cases[] = {{true, "SPI1", 181}, {false, "I2C0", 176}};
    for (const Case &c : cases) {
        Probe p;
        hk_test::run_on_board([&] {
            auto dev = c.use_spi ? HK_HAL::OwnPtr<HK_HAL::Device>(spi.get_device("bmi270"))
                                 : HK_HAL::OwnPtr<HK_HAL::Device>(i2c.get_device(0, 0x1E));
            p.dev = dev.get();
            EXPECT_EQ(count_threads_named(c.thread), 0);
            ASSERT_NE(dev->register_periodic_callback(1000, p.cb()), nullptr);
            chThdSleepMilliseconds(100);
            EXPECT_EQ(count_threads_named(c.thread), 1);
            for (thread_t *tp = chRegFirstThread(); tp; tp = chRegNextThread(tp)) {
                if (std::string(chRegGetThreadNameX(tp)) == c.thread) {
                    EXPECT_EQ(tp->realprio, c.prio);
                }
            }
            // Due 1 ms after registration, then every ms: 100 runs in 100 ms.
            EXPECT_EQ(p.runs, 100u) << c.thread;
            EXPECT_EQ(p.held, p.runs);
            EXPECT_EQ(p.thread, c.thread);
            dev.reset();
        });
    }
}

TEST_F(BusThreadFixture, DevicesOfOneBusShareOneThread)
{
    Probe a, b;
    hk_test::run_on_board([&] {
        auto d1 = spi.get_device("bmi270");
        auto d2 = spi.get_device("lps22h");
        a.dev = d1.get();
        b.dev = d2.get();
        d1->register_periodic_callback(1000, a.cb());
        d2->register_periodic_callback(2000, b.cb());
        chThdSleepMilliseconds(20);
        EXPECT_EQ(count_threads_named("SPI1"), 1);
        EXPECT_EQ(a.runs, 20u);
        EXPECT_EQ(b.runs, 10u);
        EXPECT_EQ(b.thread, "SPI1");
    });
}

TEST_F(BusThreadFixture, OverrunningCallbackSkipsMissedRuns)
{
    Probe p;
    p.busy_us = 3500; // three and a half periods
    hk_test::run_on_board([&] {
        auto dev = spi.get_device("icm42688");
        p.dev = dev.get();
        dev->register_periodic_callback(1000, p.cb());
        chThdSleepMilliseconds(20);
        ASSERT_GE(p.times.size(), 3u);
        for (size_t i = 1; i < p.times.size(); i++) {
            // The three periods missed during a run are skipped: the next
            // run comes once, after the busy time and the thread's
            // shortest sleep, not three times back to back.
            const uint64_t gap = p.times[i] - p.times[i - 1];
            EXPECT_GE(gap, 3600u);
            EXPECT_LT(gap, 3650u);
        }
    });
}

TEST_F(BusThreadFixture, AdjustOnlyFromTheBusThread)
{
    Probe p;
    p.new_period_us = 5000;
    hk_test::run_on_board([&] {
        auto dev = spi.get_device("bmp280");
        p.dev = dev.get();
        p.handle = dev->register_periodic_callback(1000, p.cb());
        EXPECT_FALSE(dev->adjust_periodic_callback(p.handle, 2000)); // main thread
        chThdSleepMilliseconds(21);
        EXPECT_TRUE(p.adjusted);
        // One run at 1 ms, then every 5 ms.
        EXPECT_EQ(p.runs, 5u);
    });
}

} // namespace

namespace {

// SPI2 and I2C2 share DMA1 stream 3: an I2C2 transfer takes it over, which
// stops the SPI2 peripheral; SPI2's next transfer starts it again.
TEST_F(BusThreadFixture, SharedStreamStopsTheOtherPeripheral)
{
    hk_test::run_on_board([&] {
        services.alt = 1; // I2C2 on PB10/PB11
        auto spi_dev = spi.get_device("icm42688");
        auto i2c_dev = i2c.get_device(1, 0x50);
        uint8_t b[2] = {0x80, 0};
        {
            WITH_SEMAPHORE(spi_dev->get_semaphore());
            ASSERT_TRUE(spi_dev->transfer(b, 2, b, 2));
        }
        EXPECT_TRUE(spi_buses.stats(2).started);
        {
            WITH_SEMAPHORE(i2c_dev->get_semaphore());
            uint8_t v = 0;
            i2c_dev->read_registers(0, &v, 1); // nobody answers; the stream moved anyway
        }
        EXPECT_FALSE(spi_buses.stats(2).started);
        {
            WITH_SEMAPHORE(spi_dev->get_semaphore());
            ASSERT_TRUE(spi_dev->transfer(b, 2, b, 2));
        }
        EXPECT_TRUE(spi_buses.stats(2).started);
    });
}

} // namespace
