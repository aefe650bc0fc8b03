// The wheels' pin signals on the simulated board: up to two quadrature
// encoders (left and right wheel) and an RPM sensor's pulses (one a
// revolution of the left wheel, a set frequency, or one a turn of a cup
// anemometer: cups on arms of CUP_RADIUS_M moving at 1 / CUP_FACTOR of the
// apparent wind's speed, 1.061 turns a second per m/s), on the servo output
// pads the firmware uses as GPIO 50..57 (outputs 1..8: PB1, PB0, PA8,
// PA3, PA2, PA1, PC9, PC8).
//
// Every millisecond of virtual time it reads the World's wheel speeds,
// advances the models over that millisecond and queues their edges; each
// edge is then a kernel event at its own virtual time that drives the
// pad, so the firmware's pin interrupt runs with an exact time stamp.
// Faults ("rpm", "wheelenc", "wheelenc2" DeviceFaults) are applied at
// each millisecond.
//
// Kernel context only (start() from the kernel's start-up function).
#pragma once

#include "platform/stm32/Pal.hpp"
#include "sim/devices/DeviceFault.hpp"
#include "sim/devices/rpm/RpmPulseModel.hpp"
#include "sim/devices/wheelencoder/QuadratureEncoderModel.hpp"
#include "sim/world/World.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace sim {

class WheelSignals {
public:
    static constexpr uint32_t TICK_US = 1000;

    // world: borrowed, outlives this.
    explicit WheelSignals(const World &world);
    ~WheelSignals();
    WheelSignals(const WheelSignals &) = delete;
    WheelSignals &operator=(const WheelSignals &) = delete;

    // The pad of GPIO pin 50..57; false for any other pin.
    static bool line_of_pin(int pin, stm32::ioline_t &line);

    // An encoder on wheel 0 (left) or 1 (right) with lines A and B on GPIO
    // pins; an RPM sensor on a pin (hz 0: a pulse each left-wheel
    // revolution; wind: a pulse each turn of the anemometer, hz unused).
    // Before start(); false for a bad pin or wheel.
    bool add_encoder(unsigned wheel, int pin_a, int pin_b,
                     double cpr = QuadratureEncoderModel::DEFAULT_CPR,
                     double radius_m = QuadratureEncoderModel::DEFAULT_RADIUS_M);
    static constexpr double CUP_RADIUS_M = 0.05;
    static constexpr double CUP_FACTOR = 3.0;
    bool add_rpm(int pin, double hz = 0.0, bool wind = false);
    // Keeps a fault meant for these devices; false for another device's.
    bool add_fault(const DeviceFault &fault);

    // Starts the millisecond tick; kernel context.
    void start();

    const QuadratureEncoderModel *encoder(unsigned wheel) const;

private:
    struct Encoder {
        QuadratureEncoderModel model;
        stm32::ioline_t a, b;
    };
    struct Level {
        uint64_t at_us;
        stm32::ioline_t line;
        uint8_t level;
        bool unseen;
    };
    struct Pending {
        DeviceFault fault;
        bool fired;
    };

    void tick();
    // The anemometer's cups' speed in the apparent wind of truth.
    static double cup_speed_m_s(const GroundTruth &truth);
    void apply_faults(uint64_t now_us);
    void queue(uint64_t at_us, stm32::ioline_t line, uint8_t level, bool unseen = false);
    void drive();

    const World &_world;
    std::unique_ptr<Encoder> _encoders[2];
    std::unique_ptr<RpmPulseModel> _rpm;
    stm32::ioline_t _rpm_line = 0;
    bool _rpm_wind = false;
    std::vector<Pending> _faults;
    std::deque<Level> _levels; // in time order
    uint64_t _tick_event = 0;
    uint64_t _level_event = 0;
    uint64_t _next_tick_us = 0;
    std::vector<QuadratureEncoderModel::Edge> _enc_edges;
    std::vector<RpmPulseModel::Edge> _rpm_edges;
    uint8_t _last_a[2] = {0, 0}, _last_b[2] = {0, 0}; // levels queued last
};

} // namespace sim
