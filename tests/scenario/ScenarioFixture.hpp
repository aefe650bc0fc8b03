// The booted board over a state directory of its own, as the simulator
// runs it: a fresh temporary directory per test (removed afterwards), and
// the peripheral drivers' records reset as the chip's start-up resets them,
// before the simulated chips attach to the pads.
#pragma once

#include "platform/stm32/Adc.hpp"
#include "platform/stm32/I2cMaster.hpp"
#include "platform/stm32/SpiMaster.hpp"
#include "platform/stm32/host/PadHardware.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace scenario_test {

// Fresh pads and SPI, I2C and ADC driver records; before the bus models.
inline void reset_peripherals()
{
    stm32::PadHardware::reset();
    stm32::spiInit();
    stm32::i2cInit();
    stm32::adcInit();
}

class StateDirFixture : public board_test::BoardFixture {
protected:
    std::string dir;

    void SetUp() override
    {
        BoardFixture::SetUp();
        char tmpl[] = "/tmp/hk_scenarioXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
        BoardFixture::TearDown();
    }
};

} // namespace scenario_test
