// The board's I2C devices on the simulated I2C buses: bus selection and
// masks, the bus clock, attempts and retries, NACKs, the bus clear on a
// stuck SDA, the interrupt-rate limit and long timeouts.
#include "board_port/I2CDeviceManager.hpp"
#include "hal/WithSemaphore.hpp"
#include "sim/board/I2cBuses.hpp"
#include "sim/board/RegisterFileDevice.hpp"
#include "tests/board_port/BusFixture.hpp"

#include <gtest/gtest.h>

namespace {

constexpr uint8_t ADDR = 0x1E;

// GoogleTest builds a new fixture for each test, so bus counters start afresh and can be compared
// with absolute numbers. mgr is built from services, so services must stay declared before it.
struct I2cFixture : ::testing::Test {
    hk_test::FreshBoard fresh;
    hk_test::RecordingServices services;
    sim::I2cBuses buses;
    sim::RegisterFileDevice mag;
    ChibiOS::I2CDeviceManager mgr{services};

    I2cFixture()
    {
        // The simulator counts buses from 1 and the manager from 0: get_device(0, ...) shows up in
        // stats(1) and get_device(1, ...) in stats(2). The same register file sits on both.
        buses.attach(1, ADDR, &mag);
        buses.attach(2, ADDR, &mag);
        mag.set_default(0x0A, 0x48);
        mag.set_default(0x0B, 0x34);
        // The pins of I2C1 as the board's start-up programs them.
        const stm32::iomode_t af = stm32::PAL_MODE_ALTERNATE(4) | stm32::PAL_STM32_OTYPE_OPENDRAIN |
                                   stm32::PAL_STM32_PUPDR_PULLUP;
        // The stuck-SDA test reads the mode of pin 6 back after the bus clear, so the pin has to
        // start on its alternate function.
        stm32::palSetLineMode(stm32::PAL_LINE(stm32::PORT_B, 6), af);
        stm32::palSetLineMode(stm32::PAL_LINE(stm32::PORT_B, 7), af);
    }
};

TEST_F(I2cFixture, BusesAndMasks)
{
    EXPECT_EQ(mgr.get_bus_mask(), 3u);
    EXPECT_EQ(mgr.get_bus_mask_internal(), 1u);
    EXPECT_EQ(mgr.get_bus_mask_external(), 2u);
    hk_test::run_on_board([&] {
        // The manager's bus indexes are 0 and 1, matching mask 3, so index 2 yields no device.
        EXPECT_FALSE(mgr.get_device(2, ADDR));
        auto dev = mgr.get_device(1, ADDR);
        ASSERT_TRUE(dev);
        EXPECT_EQ(dev->get_bus_id(), HK_HAL::Device::make_bus_id(1, 1, ADDR, 0));
        EXPECT_STREQ(static_cast<ChibiOS::I2CDevice *>(dev.get())->heap_name(), "I2C:1:1e");
        EXPECT_EQ(static_cast<ChibiOS::I2CDevice *>(dev.get())->retries(), 2);
        EXPECT_FALSE(dev->read_registers_multiple(0, nullptr, 0, 1));
        EXPECT_FALSE(dev->set_chip_select(true));
    });
}

// The clock belongs to the bus, not to the device. Starting from 100 kHz, a request for 400 kHz
// changes nothing, while one for 50 kHz slows down the device that was created earlier as well.
TEST_F(I2cFixture, BusRunsAtTheLowestRequestedClock)
{
    hk_test::run_on_board([&] {
        auto fast = mgr.get_device(1, ADDR, 400000);
        EXPECT_EQ(services.console_text, "");
        EXPECT_EQ(mgr.bus(1).busclock_hz, 100000u);
        auto slow = mgr.get_device(1, 0x50, 50000);
        EXPECT_EQ(services.console_text, "I2C1 clock 50kHz\n");
        EXPECT_EQ(mgr.bus(0).busclock_hz, 100000u);
        uint8_t v = 0;
        WITH_SEMAPHORE(fast->get_semaphore());
        ASSERT_TRUE(fast->read_registers(0x0A, &v, 1));
        EXPECT_EQ(v, 0x48);
        EXPECT_EQ(buses.stats(2).last_clock_hz, 50000u);
    });
}

TEST_F(I2cFixture, ReadAndSmbusMode)
{
    hk_test::run_on_board([&] {
        auto plain = mgr.get_device(0, ADDR);
        auto smbus = mgr.get_device(0, ADDR, 100000, true);
        uint8_t v[2] = {};
        {
            // One semaphore covers both devices because they share a bus: smbus reads while only
            // the semaphore obtained from plain is held.
            WITH_SEMAPHORE(plain->get_semaphore());
            ASSERT_TRUE(plain->read_registers(0x0A, v, 2));
            EXPECT_EQ(buses.stats(1).last_op_mode, stm32::OPMODE_I2C);
            ASSERT_TRUE(smbus->read_registers(0x0A, v, 2));
            EXPECT_EQ(buses.stats(1).last_op_mode, stm32::OPMODE_SMBUS_HOST);
        }
        EXPECT_EQ(v[0], 0x48);
        EXPECT_EQ(v[1], 0x34);
        EXPECT_EQ(services.i2c_transfers, 2u);
        EXPECT_GT(services.i2c_isrs, 0u);
    });
}

// A call makes one attempt plus one for each retry, and stops at the first that succeeds. With the
// default of 2 retries, two NACKs are survived and three are not.
TEST_F(I2cFixture, AttemptsFollowTheRetryCount)
{
    struct Case {
        int retries; // -1: the default
        uint8_t address;
        uint32_t nacks; // injected on a present chip
        bool ok;
        uint32_t attempts;
    };
    const Case cases[] = {
        {-1, 0x33, 0, false, 3}, // nobody there: 1 + 2 retries
        {0, 0x33, 0, false, 1},  {5, 0x33, 0, false, 6},
        {-1, ADDR, 2, true, 3}, // the third attempt gets through
        {-1, ADDR, 3, false, 3},
    };
    hk_test::run_on_board([&] {
        for (const Case &c : cases) {
            auto dev = mgr.get_device(0, c.address);
            if (c.retries >= 0) {
                dev->set_retries(uint8_t(c.retries));
            }
            buses.nack_next(1, c.nacks);
            // The simulator's count keeps rising across rows that use the same address, so each
            // row compares a difference.
            const uint32_t before = buses.attempts(1, c.address);
            uint8_t v = 0;
            WITH_SEMAPHORE(dev->get_semaphore());
            EXPECT_EQ(dev->read_registers(0x0A, &v, 1), c.ok);
            EXPECT_EQ(buses.attempts(1, c.address) - before, c.attempts)
                << int(c.retries) << " " << int(c.address);
            // Drops leftover NACKs so that a row cannot pass them on to the next one.
            buses.nack_next(1, 0);
        }
    });
}

TEST_F(I2cFixture, NotOwnerIsRefusedWithAMessage)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device(0, ADDR);
        uint8_t v = 0;
        // No semaphore is held at this point. The refusal has to come before any bus traffic,
        // which the zero transactions below confirm.
        EXPECT_FALSE(dev->read_registers(0x0A, &v, 1));
        EXPECT_EQ(services.console_text, "I2C: not owner of 0x1e01 for addr 0x1e\n");
        EXPECT_EQ(buses.stats(1).transactions, 0u);
    });
}

TEST_F(I2cFixture, StuckSdaIsClearedAfterATimeout)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device(0, ADDR);
        buses.hold_sda_low(1, 9);
        uint8_t v = 0;
        WITH_SEMAPHORE(dev->get_semaphore());
        // The first attempt times out, the bus clear releases SDA, and a retry inside the same
        // call then reads the register. The test needs the default retries for this, so it leaves
        // them alone.
        EXPECT_TRUE(dev->read_registers(0x0A, &v, 1));
        EXPECT_EQ(v, 0x48);
        EXPECT_FALSE(buses.sda_held(1));
        EXPECT_EQ(buses.stats(1).timeouts, 1u);
        EXPECT_EQ(buses.stats(1).scl_pulses, 10u); // 20 toggles
        // SCL is back on its alternate function.
        EXPECT_EQ(stm32::palReadLineMode(stm32::PAL_LINE(stm32::PORT_B, 6)) & 3u, 2u);
    });
}

TEST_F(I2cFixture, TimeoutWithoutStuckSdaDoesNotClock)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device(0, ADDR);
        // With retries left, the second attempt would succeed and hide the single stall.
        dev->set_retries(0);
        buses.stall_next(1, 1);
        uint8_t v = 0;
        WITH_SEMAPHORE(dev->get_semaphore());
        EXPECT_FALSE(dev->read_registers(0x0A, &v, 1));
        EXPECT_EQ(buses.stats(1).scl_pulses, 0u);
        EXPECT_TRUE(dev->read_registers(0x0A, &v, 1));
    });
}

TEST_F(I2cFixture, InterruptStormFailsAtOnce)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device(0, ADDR);
        buses.isr_storm_next(1, 5);
        const uint32_t before = HK::internalerror().count();
        uint8_t v = 0;
        WITH_SEMAPHORE(dev->get_semaphore());
        EXPECT_FALSE(dev->read_registers(0x0A, &v, 1));
        // Two retries were still available, so a count of one shows that an interrupt storm ends
        // the transfer instead of repeating it.
        EXPECT_EQ(buses.attempts(1, ADDR), 1u);
        EXPECT_EQ(HK::internalerror().count() - before, 1u);
        EXPECT_TRUE(hk_test::internal_error_set(HK_InternalError::error_t::i2c_isr));
    });
}

TEST_F(I2cFixture, AttemptTimeout)
{
    struct Case {
        uint32_t clock_hz;
        uint32_t device_timeout_ms;
        uint32_t bytes;
        uint32_t expected_ms;
    };
    // The timeout is the larger of the device's own value and 1 ms plus twice the transfer time,
    // in whole milliseconds. At 100 kHz eight bits take 80 µs: 2 bytes give 160 / 1000 = 0, which
    // leaves 1, while 100 bytes give 8, hence 17.
    const Case cases[] = {
        {100000, 4, 2, 4},    // 1 + 2 x (2 x 80 / 1000) = 1: the device's wins
        {100000, 4, 100, 17}, // 1 + 2 x 8
        {10000, 0, 10, 17},   // 800 µs a byte at 10 kHz
    };
    hk_test::run_on_board([&] {
        for (const Case &c : cases) {
            hk_test::RecordingServices s;
            // A bus keeps the lowest clock it was asked for, so a shared manager would carry the
            // 10 kHz of one row into any row after it.
            ChibiOS::I2CDeviceManager m{s};
            auto dev = m.get_device(0, ADDR, c.clock_hz, false, c.device_timeout_ms);
            EXPECT_EQ(static_cast<ChibiOS::I2CDevice *>(dev.get())->attempt_timeout_ms(c.bytes),
                      c.expected_ms);
        }
    });
}

// A 70 ms timeout waits as long as the kernel can (65.535 ms) instead of
// the 4.46 ms its low 16 bits would give.
TEST_F(I2cFixture, LongTimeoutIsClampedNotTruncated)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device(0, ADDR, 100000, false, 70);
        // Without retries the elapsed time is that of a single wait, so the lower bound below
        // cannot be met by adding up several short ones.
        dev->set_retries(0);
        buses.stall_next(1, 1);
        uint8_t v = 0;
        WITH_SEMAPHORE(dev->get_semaphore());
        const uint64_t t0 = HK_HostKernel::now_us();
        EXPECT_FALSE(dev->read_registers(0x0A, &v, 1));
        EXPECT_GE(HK_HostKernel::now_us() - t0, 65535u);
    });
}

TEST_F(I2cFixture, SplitTransfersUseTwoTransactions)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device(0, ADDR);
        // Writing the register number and reading the data become separate transactions, so the
        // read below counts 2. The later transfer only sends, so it adds just one.
        dev->set_split_transfers(true);
        uint8_t v = 0;
        WITH_SEMAPHORE(dev->get_semaphore());
        ASSERT_TRUE(dev->read_registers(0x0B, &v, 1));
        EXPECT_EQ(v, 0x34);
        EXPECT_EQ(buses.stats(1).transactions, 2u);
        uint8_t w[2] = {0x0C, 7};
        ASSERT_TRUE(dev->transfer(w, 2, nullptr, 0));
        EXPECT_EQ(buses.stats(1).transactions, 3u);
        EXPECT_EQ(mag.reg(0x0C), 7);
    });
}

} // namespace
