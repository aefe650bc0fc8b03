// Shared test helpers: a fake output stage whose pulses the test sets, and
// a world around one vehicle model stepped at 1 kHz.
#pragma once

#include "sim/world/ActuatorInput.hpp"
#include "sim/SimConstants.hpp"
#include "sim/world/VehicleFactory.hpp"
#include "sim/world/World.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

namespace simtest {

constexpr double DT_S = 0.001;
using sim::PI;

struct FakeActuators final : sim::ActuatorInput {
    uint16_t pulse[NUM_CHANNELS] = {};
    uint16_t pulse_width_us(uint8_t channel) const override
    {
        return channel < NUM_CHANNELS ? pulse[channel] : 0;
    }
    void all(uint16_t us)
    {
        for (uint16_t &p : pulse) {
            p = us;
        }
    }
};

// Home at heading `heading_deg`, no wind, seed 1 unless changed.
inline sim::WorldConfig config_heading(float heading_deg)
{
    sim::WorldConfig c;
    c.home.heading_deg = heading_deg;
    return c;
}

struct SimWorld {
    FakeActuators act;
    sim::World world;

    explicit SimWorld(sim::Frame frame, const sim::WorldConfig &config = sim::WorldConfig{})
        : world(config, sim::make_vehicle_model(frame), act)
    {
        act.all(1500); // every device at neutral
    }
    SimWorld(std::unique_ptr<sim::VehicleModel> model, const sim::WorldConfig &config)
        : world(config, std::move(model), act)
    {
        act.all(1500);
    }

    // Steps for seconds at 1 kHz, calling each_step(world) after each step.
    template <typename F> void run(double seconds, F each_step)
    {
        const long steps = std::lround(seconds / DT_S);
        for (long i = 0; i < steps; i++) {
            ASSERT_TRUE(world.step(DT_S));
            each_step(world);
        }
    }
    void run(double seconds)
    {
        run(seconds, [](const sim::World &) {});
    }

    const sim::GroundTruth &truth() const { return world.truth(); }
    double speed() const { return truth().velocity_ned_m_s.length_xy(); }
    // Velocity along the heading.
    double forward_speed() const
    {
        return sim::rotate_z(truth().velocity_ned_m_s, -truth().yaw_rad).x;
    }
};

} // namespace simtest
