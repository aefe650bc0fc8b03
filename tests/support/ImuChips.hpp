#pragma once
// The board's two inertial sensor chips for tests that boot the firmware:
// a BMI270 on SPI1 behind PB4 and an ICM-42688 on SPI2 behind PC3, as
// halvark-sim attaches them, measuring a rover at rest. The world is not
// stepped (its truth is the start state) unless start_physics() is called
// from the kernel's main thread, as halvark-sim does. Build it on the
// test's thread before boot(); it must outlive the kernel run.

#include "platform/stm32/Pal.hpp"
#include "sim/board/KernelClock.hpp"
#include "sim/board/SpiBuses.hpp"
#include "sim/devices/TruthHistory.hpp"
#include "sim/devices/imu/Bmi270Model.hpp"
#include "sim/devices/imu/Icm42688Model.hpp"
#include "sim/world/PhysicsStepper.hpp"
#include "sim/world/VehicleFactory.hpp"
#include "sim/world/World.hpp"

#include <gtest/gtest.h>

namespace hk_test {

struct ImuChips {
    sim::NoActuators actuators;
    sim::World world{sim::WorldConfig{}, sim::make_vehicle_model(sim::Frame::ROVER), actuators};
    sim::KernelClock clock;
    sim::TruthHistory history{world};
    sim::Bmi270Model bmi270;
    sim::Icm42688Model icm42688;
    sim::PhysicsStepper stepper{world, clock};

    // Attaches both chips to buses (borrowed); seed as --seed.
    explicit ImuChips(sim::SpiBuses &buses, uint64_t seed = 1)
        : bmi270(clock, history, seed), icm42688(clock, history, seed)
    {
        EXPECT_TRUE(buses.attach(1, stm32::PAL_LINE(stm32::PORT_B, 4), &bmi270));
        EXPECT_TRUE(buses.attach(2, stm32::PAL_LINE(stm32::PORT_C, 3), &icm42688));
        world.set_recorder(&history);
    }
    // The world's 1 kHz physics on the board's clock (kernel context).
    bool start_physics() { return stepper.start(); }
};

} // namespace hk_test
