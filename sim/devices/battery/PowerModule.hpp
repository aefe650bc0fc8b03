// The board's power module: the pack's voltage through a divider on PC0
// (ADC channel 10) and a current sensor on PC5 (channel 15), refreshed on
// the virtual clock every millisecond, with the pack stepped by the same
// event at the vehicle's current (motors) plus the board's own 0.4 A plus
// a load a test sets (the motors' current from the World's truth when
// it is given one). The firmware reads it with BATT_MONITOR 4,
// BATT_VOLT_MULT = VOLT_DIVIDER and BATT_AMP_PERVLT = AMPS_PER_VOLT.
//
//   PC0 = V / VOLT_DIVIDER           (VOLT_DIVIDER 10.1)
//   PC5 = AMP_OFFSET_V + I / AMPS_PER_VOLT  (offset 0 V, 17.0 A/V)
//
// start() in kernel context; the load and the motor current may be set
// from any thread (read by the event).
#pragma once

#include "sim/board/AnalogPins.hpp"
#include "sim/devices/DeviceFault.hpp"
#include "sim/devices/battery/BatteryPack.hpp"
#include "sim/world/PhysicsStepper.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

namespace sim {

class PowerModule {
public:
    static constexpr double VOLT_DIVIDER = 10.1;
    static constexpr double AMPS_PER_VOLT = 17.0;
    static constexpr double AMP_OFFSET_V = 0.0;
    static constexpr double BOARD_DRAW_A = 0.4;
    static constexpr uint64_t PERIOD_US = 1000;

    PowerModule(VirtualClockPort &clock, AnalogPins &pins, BatteryPack &pack);

    // Starts the refresh; kernel context.
    bool start();
    // The test's extra load, A.
    void set_load_a(double amps) { _load_a.store(amps); }
    // The vehicle's motor current, A; while a world is set, each refresh
    // takes its truth's motor current instead.
    void set_motor_current_a(double amps) { _motor_a.store(amps); }
    // world: borrowed, outlives the module; nullptr for none. Kernel
    // context (the physics steps it there).
    void set_world(const World *world) { _world = world; }
    double total_current_a() const { return _motor_a.load() + BOARD_DRAW_A + _load_a.load(); }

    // One refresh of dt_s: steps the pack and sets the pins. Public so that
    // a test can drive it without a kernel.
    void refresh(double dt_s);

    // Keeps a "battery" fault (offset, sag, soc, disconnect) for the pack;
    // false, keeping nothing, for another device's. Before start().
    bool add_fault(const DeviceFault &fault);
    // Sets the pack's faults as they stand at now_us (each refresh of the
    // kernel event does this first).
    void apply_faults(uint64_t now_us);

private:
    static void on_event(void *context, uint64_t due_us);

    VirtualClockPort &_clock;
    AnalogPins &_pins;
    BatteryPack &_pack;
    std::atomic<double> _load_a{0.0};
    std::atomic<double> _motor_a{0.0};
    const World *_world = nullptr;
    struct Pending {
        DeviceFault fault;
        bool fired;
    };
    std::vector<Pending> _faults;
};

} // namespace sim
