// The bus, pin and analog drivers as the booted board holds them: each is
// reachable through hal, and their board services reach the board (an SPI
// transfer is counted in the persistent data, which survives a watchdog
// reset into the next run's record).
#include "board_port/HAL_ChibiOS.hpp"
#include "hal/AnalogIn.hpp"
#include "hal/AnalogSource.hpp"
#include "hal/GPIO.hpp"
#include "hal/SPIDevice.hpp"
#include "hal/SPIDeviceManager.hpp"
#include "hal/UARTDriver.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "board_port/UARTDriver.hpp"
#include "platform/stm32/Pal.hpp"
#include "platform/stm32/host/PadHardware.hpp"
#include "sim/board/AnalogPins.hpp"
#include "sim/board/I2cBuses.hpp"
#include "sim/board/SpiBuses.hpp"
#include "tests/scenario/ScenarioFixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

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

// Voltages set on the simulated analog pins reach the analog sources of the
// booted board: the timer thread drives the analog driver, which averages
// the converted samples every 10 ms. Each pin keeps its own voltage; the
// 12-bit conversion over 3.3 V is exact to two counts.
TEST_F(BoardDrivers, AnalogSourcesReadThePinVoltages)
{
    struct Case {
        uint8_t pin; // the ADC1 channel of the same number
        float volts;
    };
    const Case cases[] = {{10, 0.5f}, {11, 1.2f}, {12, 2.0f}, {15, 3.0f}};
    constexpr size_t N = sizeof(cases) / sizeof(cases[0]);
    for (const Case &c : cases) {
        ASSERT_TRUE(analog_pins->set_voltage(c.pin, double(c.volts)));
    }
    float seen[N] = {};
    vehicle.on_setup = [&] {
        HK_HAL::AnalogSource *sources[N] = {};
        for (size_t i = 0; i < N; i++) {
            sources[i] = hal.analogin->channel(cases[i].pin);
            ASSERT_NE(sources[i], nullptr);
        }
        chThdSleepMilliseconds(50);
        for (size_t i = 0; i < N; i++) {
            seen[i] = sources[i]->voltage_average();
        }
    };
    boot(300000);
    const float two_counts = 2.0f * 3.3f / 4096.0f;
    for (size_t i = 0; i < N; i++) {
        EXPECT_NEAR(seen[i], cases[i].volts, two_counts) << "pin " << unsigned(cases[i].pin);
    }
}

// The serial options' pulls reach the pad registers of the port's pins on
// the booted board (USART3: TX PB10, RX PB11), each alone and both off.
TEST_F(BoardDrivers, SerialPullOptionsReachThePads)
{
    using ChibiOS::UARTDriver;
    const stm32::ioline_t TX = stm32::PAL_LINE(stm32::PORT_B, 10);
    const stm32::ioline_t RX = stm32::PAL_LINE(stm32::PORT_B, 11);
    struct Case {
        uint16_t options;
        stm32::iomode_t rx_pull;
        stm32::iomode_t tx_pull;
    };
    const Case cases[] = {
        {UARTDriver::OPTION_PULLDOWN_RX, stm32::PAL_MODE_INPUT_PULLDOWN, 0},
        {UARTDriver::OPTION_PULLUP_RX, stm32::PAL_MODE_INPUT_PULLUP, 0},
        {UARTDriver::OPTION_PULLDOWN_TX, 0, stm32::PAL_MODE_INPUT_PULLDOWN},
        {UARTDriver::OPTION_PULLUP_TX, 0, stm32::PAL_MODE_INPUT_PULLUP},
        {UARTDriver::OPTION_PULLUP_RX | UARTDriver::OPTION_PULLDOWN_TX,
         stm32::PAL_MODE_INPUT_PULLUP, stm32::PAL_MODE_INPUT_PULLDOWN},
    };
    std::vector<std::pair<stm32::iomode_t, stm32::iomode_t>> seen;
    vehicle.on_setup = [&] {
        HK_HAL::UARTDriver *port = hal.serial(2);
        ASSERT_NE(port, nullptr);
        port->begin(57600);
        for (const Case &c : cases) {
            // From no pulls each time: the option bits only add pulls.
            stm32::palSetLineMode(RX, stm32::palReadLineMode(RX) & ~stm32::PAL_MODE_PUPDR_MASK);
            stm32::palSetLineMode(TX, stm32::palReadLineMode(TX) & ~stm32::PAL_MODE_PUPDR_MASK);
            EXPECT_TRUE(port->set_options(c.options)) << c.options;
            seen.emplace_back(stm32::palReadLineMode(RX) & stm32::PAL_MODE_PUPDR_MASK,
                              stm32::palReadLineMode(TX) & stm32::PAL_MODE_PUPDR_MASK);
        }
        EXPECT_FALSE(port->set_options(UARTDriver::OPTION_RXINV))
            << "no inversion pin on this board";
        (void)port->set_options(0);
    };
    boot(200000);
    ASSERT_EQ(seen.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].first, cases[i].rx_pull) << "case " << i;
        EXPECT_EQ(seen[i].second, cases[i].tx_pull) << "case " << i;
    }
}

// BRD_ALT_CONFIG reaches the board's pin set-up: configuration 1 gives
// USART3's pins PB10 and PB11 to I2C2 (alternate function 4, open drain, as
// the chip's pin table has it) when the GPIO driver starts; configuration 0
// leaves them to the serial port.
TEST_F(BoardDrivers, AltConfigGivesUsart3PinsToI2c2)
{
    const stm32::ioline_t PINS[2] = {stm32::PAL_LINE(stm32::PORT_B, 10),
                                     stm32::PAL_LINE(stm32::PORT_B, 11)};
    const auto is_i2c2 = [](stm32::iomode_t mode) {
        return (mode & stm32::PAL_MODE_MODER_MASK) == 2 && ((mode >> 7) & 0xFu) == 4 &&
               (mode & stm32::PAL_MODE_OPENDRAIN_BIT) != 0;
    };
    struct Case {
        int8_t alt_config;
        bool i2c;
    };
    const Case cases[] = {{0, false}, {1, true}};
    for (const Case &c : cases) {
        HK_BoardConfig board_config;
        board_config._alt_config.set(c.alt_config);
        stm32::iomode_t modes[2] = {};
        vehicle.on_setup = [&] {
            hal.gpio->init();
            for (int i = 0; i < 2; i++) {
                modes[i] = stm32::palReadLineMode(PINS[i]);
            }
        };
        boot(100000);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(is_i2c2(modes[i]), c.i2c)
                << "BRD_ALT_CONFIG " << int(c.alt_config) << " pin " << i;
        }
    }
}

// The output driver on the board's own services: its safety update runs on
// the timer thread, a one-second press of the safety button (PC14) switches
// safety off by the board configuration's rule, and the state is kept in
// the persistent data for a watchdog reset.
TEST_F(BoardDrivers, SafetyButtonSwitchesSafetyOffOnTheBoard)
{
    const stm32::ioline_t BUTTON = stm32::PAL_LINE(stm32::PORT_C, 14);
    HK_BoardConfig board_config;
    uint8_t before = 0;
    uint8_t after = 0;
    uint8_t kept = 0;
    vehicle.on_setup = [&] {
        hal.rcout->init();
        chThdSleepMilliseconds(300);
        before = uint8_t(hal.util->safety_switch_state());
        stm32::PadHardware::drive_input(BUTTON, 1);
        chThdSleepMilliseconds(1200);
        stm32::PadHardware::release_input(BUTTON);
        chThdSleepMilliseconds(200);
        after = uint8_t(hal.util->safety_switch_state());
        kept = hal.util->persistent_data.safety_state;
    };
    boot(3000000);
    EXPECT_EQ(before, uint8_t(HK_HAL::Util::SAFETY_DISARMED)) << "safety starts on";
    EXPECT_EQ(after, uint8_t(HK_HAL::Util::SAFETY_ARMED)) << "the held button switched it off";
    EXPECT_EQ(kept, 2U);
}

} // namespace
