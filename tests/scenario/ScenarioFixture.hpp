// The booted board over a state directory of its own, as the simulator
// runs it: a fresh temporary directory per test (removed afterwards), and
// the peripheral drivers' records reset as the chip's start-up resets them,
// before the simulated chips attach to the pads.
#pragma once

#include "platform/stm32/Adc.hpp"
#include "platform/stm32/I2cMaster.hpp"
#include "platform/stm32/SpiMaster.hpp"
#include "platform/stm32/Pal.hpp"
#include "platform/stm32/host/PadHardware.hpp"
#include "sim/board/BoardFlash.hpp"
#include "sim/board/SDCardModel.hpp"
#include "sim/board/SpiBuses.hpp"
#include "sim/board/StateDir.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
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

// The state directory prepared as the simulator prepares it, its flash
// image as the board's flash, and on request the SD card on SPI3.
class CardFixture : public StateDirFixture {
protected:
    static constexpr uint32_t CARD_BLOCKS = 131072; // 64 MiB

    std::unique_ptr<sim::BoardFlash> flash;
    std::unique_ptr<sim::SpiBuses> spi_buses;
    std::unique_ptr<sim::SDCardModel> card;

    void SetUp() override
    {
        StateDirFixture::SetUp();
        std::string error;
        ASSERT_TRUE(sim::prepare_state_dir(dir, true, error)) << error;
        flash.reset(new sim::BoardFlash());
        ASSERT_TRUE(flash->open(dir, error)) << error;
    }

    void TearDown() override
    {
        card.reset();
        spi_buses.reset();
        flash.reset();
        StateDirFixture::TearDown();
    }

    std::string image() const { return sim::state_path(dir, sim::STATE_SDCARD_FILE); }

    // The buses and the card as a fresh process of the simulator has them.
    void attach_card()
    {
        card.reset();
        spi_buses.reset();
        reset_peripherals();
        spi_buses.reset(new sim::SpiBuses());
        card.reset(new sim::SDCardModel());
        std::string error;
        ASSERT_TRUE(card->open_image(image(), CARD_BLOCKS, error)) << error;
        ASSERT_TRUE(spi_buses->attach(3, stm32::PAL_LINE(stm32::PORT_C, 13), card.get()));
    }
};

} // namespace scenario_test
