// The bus, pin and analog drivers as the booted board holds them: each is
// reachable through hal, and their board services reach the board (an SPI
// transfer is counted in the persistent data, which survives a watchdog
// reset into the next run's record).
#include "board_port/HAL_ChibiOS.hpp"
#include "hal/SPIDevice.hpp"
#include "hal/SPIDeviceManager.hpp"
#include "sim/AnalogPins.hpp"
#include "sim/I2cBuses.hpp"
#include "sim/SpiBuses.hpp"
#include "tests/scenario/ScenarioFixture.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

class BoardDrivers : public board_test::BoardFixture {
protected:
    std::unique_ptr<sim::SpiBuses> spi_buses;
    std::unique_ptr<sim::I2cBuses> i2c_buses;
    std::unique_ptr<sim::AnalogPins> analog_pins;

    void SetUp() override
    {
        BoardFixture::SetUp();
        scenario_test::reset_peripherals();
        spi_buses.reset(new sim::SpiBuses());
        i2c_buses.reset(new sim::I2cBuses());
        analog_pins.reset(new sim::AnalogPins());
    }

    void TearDown() override
    {
        analog_pins.reset();
        i2c_buses.reset();
        spi_buses.reset();
        BoardFixture::TearDown();
    }
};

TEST_F(BoardDrivers, DriversAreInTheHalObject)
{
    const HK_HAL::HAL &h = board();
    EXPECT_NE(h.spi, nullptr);
    EXPECT_NE(h.i2c_mgr, nullptr);
    EXPECT_NE(h.gpio, nullptr);
    EXPECT_NE(h.analogin, nullptr);
    EXPECT_NE(h.storage, nullptr);
    EXPECT_NE(h.flash, nullptr);
}

TEST_F(BoardDrivers, SpiTransfersAreCountedInThePersistentData)
{
    uint32_t before = 0;
    uint32_t after = 0;
    bool transferred = false;
    vehicle.on_setup = [&] {
        auto dev = hal.spi->get_device("bmi270");
        ASSERT_TRUE(dev);
        before = util().persistent_data.spi_count;
        const uint8_t send[2] = {0x80, 0x00};
        uint8_t recv[2] = {};
        dev->get_semaphore()->take_blocking();
        transferred = dev->transfer(send, 1, recv, 1);
        (void)dev->get_semaphore()->give();
        after = util().persistent_data.spi_count;
    };
    boot(200000);
    EXPECT_TRUE(transferred);
    EXPECT_EQ(after, before + 1);
}

} // namespace
