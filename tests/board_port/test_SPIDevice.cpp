// The board's SPI devices on the simulated SPI buses: table lookup, bus
// sharing, chip-select windows, clock dividers and modes, DMA timeouts and
// the stack-buffer bound, and register repair after a chip resets itself.
#include "board_port/SPIDeviceManager.hpp"
#include "hal/WithSemaphore.hpp"
#include "sim/board/RegisterFileDevice.hpp"
#include "sim/board/SpiBuses.hpp"
#include "tests/board_port/BusFixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using stm32::PAL_LINE;

const stm32::ioline_t CS_BMI270 = PAL_LINE(stm32::PORT_B, 4);
const stm32::ioline_t CS_LPS22H = PAL_LINE(stm32::PORT_A, 4);
const stm32::ioline_t CS_ICM42688 = PAL_LINE(stm32::PORT_C, 3);
const stm32::ioline_t CS_SDCARD = PAL_LINE(stm32::PORT_C, 13);

// GoogleTest builds a new fixture for each test, so select and transfer counts start from zero.
// Members are built in the order written: services must precede mgr, which takes it in its
// constructor, and the buses and models must exist before the constructor body attaches them.
struct SpiFixture : ::testing::Test {
    hk_test::FreshBoard fresh;
    hk_test::RecordingServices services;
    sim::SpiBuses buses;
    // The constructor argument agrees with the mode that the speed test expects on the wire: 3 for
    // the icm42688, 0 for the sdcard.
    sim::RegisterFileDevice imu{3};
    sim::RegisterFileDevice baro{3};
    sim::RegisterFileDevice icm{3};
    sim::RegisterFileDevice card{0};
    ChibiOS::SPIDeviceManager mgr{services};

    SpiFixture()
    {
        buses.attach(1, CS_BMI270, &imu);
        buses.attach(1, CS_LPS22H, &baro);
        buses.attach(2, CS_ICM42688, &icm);
        buses.attach(3, CS_SDCARD, &card);
        for (uint8_t r = 0; r < sim::RegisterFileDevice::NUM_REGS; r++) {
            // Each register's default tells its own address, so a read that starts at the wrong
            // register shows: 0x10 gives 0x50, 0x20 gives 0x60.
            imu.set_default(r, uint8_t(0x40 + r));
        }
    }
};

TEST_F(SpiFixture, TableLookupAndBusSharing)
{
    hk_test::run_on_board([&] {
        // A name without a table row and a null name both give an empty pointer.
        EXPECT_FALSE(mgr.get_device("bmi088"));
        EXPECT_FALSE(mgr.get_device(nullptr));
        auto a = mgr.get_device("bmi270");
        auto b = mgr.get_device("lps22h");
        auto c = mgr.get_device("icm42688");
        ASSERT_TRUE(a && b && c);
        // Devices on one bus must share one lock, or their transfers could interleave: bmi270 and
        // lps22h both sit on SPI1, icm42688 on SPI2.
        EXPECT_EQ(a->get_semaphore(), b->get_semaphore());
        EXPECT_NE(a->get_semaphore(), c->get_semaphore());
        // Bus type 2, SPI peripheral number, device number of the row.
        EXPECT_EQ(a->get_bus_id(), HK_HAL::Device::make_bus_id(2, 1, 1, 0));
        EXPECT_EQ(b->get_bus_id(), HK_HAL::Device::make_bus_id(2, 1, 2, 0));
        EXPECT_EQ(c->get_bus_id(), HK_HAL::Device::make_bus_id(2, 2, 1, 0));
        EXPECT_STREQ(static_cast<ChibiOS::SPIDevice *>(a.get())->heap_name(), "SPI:bmi270:0:1");
        EXPECT_EQ(mgr.get_count(), 0);
    });
}

TEST_F(SpiFixture, HalfDuplexReadIsOneChipSelectWindow)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device("bmi270");
        // Marks the address byte of a read, so register 0x10 goes out as 0x90.
        dev->set_read_flag(0x80);
        uint8_t buf[6] = {};
        {
            WITH_SEMAPHORE(dev->get_semaphore());
            ASSERT_TRUE(dev->read_registers(0x10, buf, sizeof(buf)));
        }
        for (uint8_t i = 0; i < 6; i++) {
            EXPECT_EQ(buf[i], 0x50 + i);
        }
        EXPECT_EQ(imu.selects(), 1u);
        // One address byte and six data bytes make 7. The single select and single transfer rule
        // out a split between address and data, where raising chip select would end the read too
        // early.
        EXPECT_EQ(buses.stats(1).bytes, 7u);
        EXPECT_EQ(services.spi_transfers, 1u);
        EXPECT_EQ(stm32::PadHardware::wire_level(CS_BMI270), 1);
    });
}

TEST_F(SpiFixture, WithoutTheSemaphoreNothingMoves)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device("bmi270");
        uint8_t reg = 0x80, out = 0;
        // No semaphore is taken in this test, so both calls must refuse before the bus is touched.
        EXPECT_FALSE(dev->transfer(&reg, 1, &out, 1));
        EXPECT_FALSE(dev->set_chip_select(true));
        EXPECT_EQ(buses.stats(1).transfers, 0u);
    });
}

TEST_F(SpiFixture, ForcedChipSelectSpansTransfers)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device("bmi270");
        // Held to the end of the lambda, so the whole forced window, from chip select low to high
        // again, lies under one lock.
        WITH_SEMAPHORE(dev->get_semaphore());
        EXPECT_FALSE(dev->set_chip_select(false)); // not held yet
        ASSERT_TRUE(dev->set_chip_select(true));
        // A read of register 1, with the read flag set by hand. out[0] arrives while the address
        // is still going out and carries no register value; out[1] is 0x40 + 1.
        uint8_t cmd[2] = {0x80 | 0x01, 0};
        uint8_t out[2];
        ASSERT_TRUE(dev->transfer_fullduplex(cmd, out, 2));
        EXPECT_EQ(stm32::PadHardware::wire_level(CS_BMI270), 0);
        uint8_t more = 0;
        ASSERT_TRUE(dev->transfer(nullptr, 0, &more, 1));
        EXPECT_EQ(out[1], 0x41);
        EXPECT_EQ(more, 0x42); // the same window: the register pointer ran on
        EXPECT_EQ(imu.selects(), 1u);
        EXPECT_TRUE(dev->set_chip_select(false));
        EXPECT_EQ(stm32::PadHardware::wire_level(CS_BMI270), 1);
    });
}

TEST(SpiDivider, FastestClockNotAboveTheRequest)
{
    // bits holds the divider's exponent shifted left by 3: exponent n divides the kernel clock by
    // 2^(n+1). For SPI2 at 1 MHz, 42 MHz / 32 = 1.3125 MHz is too fast, so n = 5 gives 42 MHz / 64
    // = 656.25 kHz.
    struct Case {
        uint8_t spi_num;
        uint32_t freq_hz;
        uint16_t bits;
    };
    const Case cases[] = {
        {1, 42000000, 0 << 3}, // SPI1 kernel 84 MHz: divider 2
        {1, 10000000, 3 << 3}, // 5.25 MHz
        {2, 16000000, 1 << 3}, // SPI2 kernel 42 MHz: 10.5 MHz
        {2, 1000000, 5 << 3},  // 656 kHz
        {3, 400000, 6 << 3},   // 328 kHz
        {3, 1000, 7 << 3},     // below kernel / 256: divider 256
        {9, 42000000, 0 << 3}, // unknown peripheral counts as 84 MHz
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ChibiOS::SPIDevice::derive_freq_flag(c.spi_num, c.freq_hz), c.bits)
            << int(c.spi_num) << " " << c.freq_hz;
    }
}

TEST_F(SpiFixture, SpeedSlowdownAndModeReachTheWire)
{
    struct Case {
        const char *name;
        // 255 can be the marker because 0 is itself a tested value, one that must leave the clock
        // at 10.5 MHz.
        uint8_t slowdown; // 255: none
        HK_HAL::Device::Speed speed;
        uint8_t spi_num;
        uint32_t clock_hz;
        uint8_t mode;
    };
    // The slowdown lowers the requested frequency before the divider is chosen. For the row with
    // 40, the request becomes 500 kHz; 42 MHz / 64 = 656250 Hz is above that, so the clock is 42
    // MHz / 128 = 328125 Hz.
    const Case cases[] = {
        {"icm42688", 255, HK_HAL::Device::SPEED_LOW, 2, 1312500, 3},
        {"icm42688", 255, HK_HAL::Device::SPEED_HIGH, 2, 10500000, 3},
        {"icm42688", 0, HK_HAL::Device::SPEED_HIGH, 2, 10500000, 3},
        {"icm42688", 40, HK_HAL::Device::SPEED_HIGH, 2, 328125, 3}, // 16 MHz / 32
        {"sdcard", 255, HK_HAL::Device::SPEED_LOW, 3, 328125, 0},
        {"sdcard", 255, HK_HAL::Device::SPEED_HIGH, 3, 21000000, 0},
    };
    hk_test::run_on_board([&] {
        for (const Case &c : cases) {
            auto dev = mgr.get_device(c.name);
            if (c.slowdown != 255) {
                dev->set_slowdown(c.slowdown);
            }
            dev->set_speed(c.speed);
            WITH_SEMAPHORE(dev->get_semaphore());
            uint8_t b[4] = {0x80, 0, 0, 0};
            const uint64_t t0 = HK_HostKernel::now_us();
            // The same buffer and length for both directions make one full-duplex exchange of 4
            // bytes, hence 32 clock bits and not 64.
            ASSERT_TRUE(dev->transfer(b, 4, b, 4));
            // Simulated time is exact, so the duration can be compared for equality: 32 bits at
            // 10.5 MHz take 3.05 µs, rounded up to 4, and the DMA start makes 5.
            const uint64_t took = HK_HostKernel::now_us() - t0;
            EXPECT_EQ(buses.stats(c.spi_num).last_clock_hz, c.clock_hz) << c.name;
            EXPECT_EQ(buses.stats(c.spi_num).last_mode, c.mode) << c.name;
            // 32 bits at that clock, rounded up, plus the DMA start.
            EXPECT_EQ(took, (32ull * 1000000 + c.clock_hz - 1) / c.clock_hz + 1) << c.name;
        }
        EXPECT_EQ(buses.stats(2).mode_errors + buses.stats(3).mode_errors, 0u);
    });
}

TEST_F(SpiFixture, DmaTimeoutFailsAndRaisesSpiFailOutsideExpectedDelays)
{
    struct Case {
        bool expected_delay;
        bool raises;
    };
    const Case cases[] = {{false, true}, {true, false}};
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device("bmi270");
        for (const Case &c : cases) {
            services.expected_delay = c.expected_delay;
            // The count carries over from the first case to the second, so only the difference
            // tells what this transfer raised.
            const uint32_t before = HK::internalerror().count();
            // One transfer on SPI1 stalls and no more, so the second call below shows that a
            // timeout leaves the device usable.
            buses.stall_transfers(1, 1);
            WITH_SEMAPHORE(dev->get_semaphore());
            uint8_t b[3] = {0x81, 0, 0};
            const uint64_t t0 = HK_HostKernel::now_us();
            EXPECT_FALSE(dev->transfer(b, 3, b, 3));
            // The wait is 20 ms plus 32 µs for each byte: 3 bytes give 20096 µs.
            EXPECT_EQ(HK_HostKernel::now_us() - t0, 20000u + 3 * 32);
            EXPECT_EQ(HK::internalerror().count() - before, c.raises ? 1u : 0u);
            EXPECT_EQ(stm32::PadHardware::wire_level(CS_BMI270), 1); // bus released
            EXPECT_TRUE(dev->transfer(b, 3, b, 3));                  // the next one works
        }
        EXPECT_TRUE(hk_test::internal_error_set(HK_InternalError::error_t::spi_fail));
    });
}

// 20 ms + 32 µs x 1423 bytes is 65536 µs: the wait must not become "no
// wait" (its low 16 bits); the transfer at 328 kHz takes about 35 ms.
TEST_F(SpiFixture, LongTransferTimeoutIsNotTruncated)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device("sdcard");
        std::vector<uint8_t> block(1423, 0);
        WITH_SEMAPHORE(dev->get_semaphore());
        const uint32_t errors = HK::internalerror().count();
        EXPECT_TRUE(dev->transfer(nullptr, 0, block.data(), uint32_t(block.size())));
        EXPECT_EQ(HK::internalerror().count(), errors);
    });
}

TEST_F(SpiFixture, StackBufferTransfersAreBounded)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device("bmi270");
        constexpr uint32_t MAX = ChibiOS::SPIDevice::MAX_STACK_TRANSFER_BYTES;
        // One byte longer than the bound, so that the refused lengths still describe real memory.
        std::vector<uint8_t> send(MAX + 1, 0x81), recv(MAX + 1, 0);
        WITH_SEMAPHORE(dev->get_semaphore());
        // Send and receive lengths count together, since a half-duplex transfer clocks one after
        // the other: 1 + (MAX - 1) fits, 1 + MAX does not.
        struct Case {
            uint32_t send_len, recv_len;
            bool ok;
        };
        const Case cases[] = {
            {1, MAX - 1, true}, // exactly the bound
            {1, MAX, false},    // one over: refused, nothing clocked
            {MAX, 1, false},
        };
        for (const Case &c : cases) {
            const uint32_t before = buses.stats(1).transfers;
            EXPECT_EQ(dev->transfer(send.data(), c.send_len, recv.data(), c.recv_len), c.ok);
            EXPECT_EQ(buses.stats(1).transfers - before, c.ok ? 1u : 0u);
        }
        // Full duplex moves both directions in the same clocks, so the length counts once and MAX
        // itself fits.
        EXPECT_TRUE(dev->transfer_fullduplex(send.data(), recv.data(), MAX));
        EXPECT_FALSE(dev->transfer_fullduplex(send.data(), recv.data(), MAX + 1));
        // The single-buffer path has no bound.
        EXPECT_TRUE(dev->transfer(send.data(), MAX + 1, send.data(), MAX + 1));
    });
}

TEST_F(SpiFixture, ClockPulseLeavesChipSelectHigh)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device("sdcard");
        // Ten bytes are 80 clocks; an SD card needs at least 74 with chip select high before its
        // first command. The call succeeds here without the caller holding the semaphore, unlike
        // transfer().
        EXPECT_TRUE(dev->clock_pulse(10));
        EXPECT_EQ(card.selects(), 0u);
        EXPECT_EQ(buses.stats(3).bytes, 10u);
        buses.stall_transfers(3, 1);
        EXPECT_FALSE(dev->clock_pulse(10));
    });
}

TEST_F(SpiFixture, CheckedRegisterIsRewrittenAfterTheChipResets)
{
    hk_test::run_on_board([&] {
        auto dev = mgr.get_device("bmi270");
        dev->set_read_flag(0x80);
        WITH_SEMAPHORE(dev->get_semaphore());
        // Room for two registers, the ones written below with true as the last argument, which
        // puts them in the checked set.
        ASSERT_TRUE(dev->setup_checked_registers(2, 1));
        ASSERT_TRUE(dev->write_register(0x20, 0xA5, true));
        ASSERT_TRUE(dev->write_register(0x21, 0x5A, true));
        for (int i = 0; i < 4; i++) {
            EXPECT_TRUE(dev->check_next_register());
        }
        imu.reset(); // brown-out: back to the power-on values
        // 0x40 + 0x20, the fixture's default: the reset has wiped the written 0xA5.
        EXPECT_EQ(imu.reg(0x20), 0x60);
        bool repaired = false;
        // check_next_register() returns false on the call that finds a mismatch. The loop stops
        // there, and its bound ends it if no mismatch is ever reported.
        for (int i = 0; i < 8 && !repaired; i++) {
            repaired = !dev->check_next_register();
        }
        EXPECT_TRUE(repaired);
        // The call that reported the mismatch need not have dealt with both registers, so more
        // checks follow before the values are compared.
        for (int i = 0; i < 8; i++) {
            dev->check_next_register();
        }
        EXPECT_EQ(imu.reg(0x20), 0xA5);
        EXPECT_EQ(imu.reg(0x21), 0x5A);
    });
}

TEST_F(SpiFixture, RowCallbacksReachLaterDevices)
{
    // The callback is bound to the address of obs, so obs lives outside the lambda and outlasts
    // the device.
    struct Observer {
        std::vector<uint8_t> regs;
        void rw(uint8_t reg, uint8_t *, uint32_t, bool) { regs.push_back(reg); }
    } obs;
    hk_test::run_on_board([&] {
        // Set by row name before this test has asked for a device; the one handed out afterwards
        // must carry it.
        mgr.set_register_rw_callback(
            "bmi270", HK_HAL::Device::RegisterRWCb::bind<Observer, &Observer::rw>(&obs));
        // A name without a row must be ignored and leave the bmi270 callback in place.
        mgr.set_register_rw_callback("nosuch", HK_HAL::Device::RegisterRWCb());
        auto dev = mgr.get_device("bmi270");
        WITH_SEMAPHORE(dev->get_semaphore());
        ASSERT_TRUE(dev->write_register(0x30, 1));
        ASSERT_EQ(obs.regs.size(), 1u);
        EXPECT_EQ(obs.regs[0], 0x30);
    });
}

} // namespace
