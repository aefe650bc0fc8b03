#pragma once
// The board's two barometers for tests that boot the firmware: a BMP280
// on SPI2 behind PB12 and an LPS22H on SPI1 behind PA4, as halvark-sim
// attaches them, measuring the inertial chips' world (at rest). Build it
// after the ImuChips it borrows, on the test's thread before boot(); it
// must outlive the kernel run.

#include "platform/stm32/Pal.hpp"
#include "sim/board/SpiBuses.hpp"
#include "sim/devices/baro/Bmp280Model.hpp"
#include "sim/devices/baro/Lps22hModel.hpp"
#include "tests/support/ImuChips.hpp"

#include <gtest/gtest.h>

namespace hk_test {

struct BaroChips {
    sim::Bmp280Model bmp280;
    sim::Lps22hModel lps22h;

    // Attaches both chips to buses (borrowed); the clock and truth are
    // imu's (borrowed, must outlive these); seed as --seed.
    BaroChips(sim::SpiBuses &buses, ImuChips &imu, uint64_t seed = 1)
        : bmp280(imu.clock, imu.history, seed), lps22h(imu.clock, imu.history, seed)
    {
        EXPECT_TRUE(buses.attach(2, stm32::PAL_LINE(stm32::PORT_B, 12), &bmp280));
        EXPECT_TRUE(buses.attach(1, stm32::PAL_LINE(stm32::PORT_A, 4), &lps22h));
    }
};

} // namespace hk_test
