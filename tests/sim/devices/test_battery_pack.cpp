// The simulated pack and power module: the open-circuit curve's points and
// interpolation, terminal voltage under load, charge against A*s/3.6,
// the faults, and the power module's pin voltages against the divider
// and the current sensor's scale.
#include "sim/devices/battery/BatteryPack.hpp"
#include "sim/devices/battery/PowerModule.hpp"

#include <gtest/gtest.h>

namespace {

// Checks the pack on its own against hand-worked voltages and charge, then through a power module
// that loads it and puts its voltage and current on the analogue pins. The stub clock stays at 0
// and accepts a callback without ever running it, so nothing happens by itself: a test passes the
// time or the time step in by calling step, refresh or apply_faults. Faults reach the pack either
// through its setters or as parsed specs given to the module.
class NoClock : public sim::VirtualClockPort {
public:
    uint64_t now_us() const override { return 0; }
    bool schedule_at_us(uint64_t, Callback, void *) override { return true; }
};

TEST(BatteryPack, OpenCircuitCurve)
{
    struct Case {
        double soc, volts;
    } cases[] = {{0.0, 3.30},  {1.0, 4.20},   {0.5, 3.83},  {0.55, 3.85},
                 {0.95, 4.14}, {0.025, 3.40}, {-0.5, 3.30}, {1.5, 4.20}};
    // A charge outside 0 to 1 has to clamp to the end of the curve: -0.5 gives the 3.30 V of an
    // empty cell and 1.5 the 4.20 V of a full one.
    for (const Case &c : cases) {
        EXPECT_NEAR(sim::BatteryPack::cell_ocv(c.soc), c.volts, 1e-9) << c.soc;
    }
}

TEST(BatteryPack, DischargeUnderLoad)
{
    sim::BatteryPack::Config cfg;
    cfg.cells = 4;
    cfg.capacity_mah = 5000.0;
    cfg.resistance_ohm = 0.05;
    sim::BatteryPack pack(cfg);
    // No step has run, so there is no current and no resistive drop; 4 x 4.20 = 16.8 V also shows
    // that a pack starts full.
    EXPECT_NEAR(pack.terminal_voltage(), 16.8, 1e-9);
    for (int i = 0; i < 360000; i++) {
        pack.step(10.0, 0.001); // 10 A for 360 s = 1000 mAh
    }
    EXPECT_NEAR(pack.consumed_mah(), 1000.0, 1e-6);
    EXPECT_NEAR(pack.soc(), 0.8, 1e-9);
    EXPECT_NEAR(pack.open_circuit_voltage(), 4 * 3.98, 1e-6);
    EXPECT_NEAR(pack.terminal_voltage(), 4 * 3.98 - 10.0 * 0.05, 1e-6);
}

TEST(BatteryPack, Faults)
{
    sim::BatteryPack pack;
    pack.step(20.0, 0.001);
    // The baseline at 20 A. No step follows until the disconnect, so offset and sag must act when
    // the voltage is read, and each is cleared before the next is set.
    const double v = pack.terminal_voltage();
    pack.set_voltage_offset(-0.5);
    EXPECT_NEAR(pack.terminal_voltage(), v - 0.5, 1e-9);
    pack.set_voltage_offset(0.0);
    pack.set_sag(0.1);
    EXPECT_NEAR(pack.terminal_voltage(), v - 20.0 * 0.1, 1e-9);
    pack.set_sag(0.0);
    pack.set_soc(0.1);
    EXPECT_NEAR(pack.open_circuit_voltage(), 4 * 3.60, 1e-9);
    pack.set_disconnected(true);
    EXPECT_EQ(pack.terminal_voltage(), 0.0);
    const double mah = pack.consumed_mah();
    // 20 A for 1 s would count 5.56 mAh; a disconnected pack must count nothing and report no
    // current.
    pack.step(20.0, 1.0);
    EXPECT_EQ(pack.consumed_mah(), mah);
    EXPECT_EQ(pack.current_a(), 0.0);
}

TEST(PowerModule, PinsCarryTheDividedVoltageAndTheScaledCurrent)
{
    NoClock clock;
    sim::AnalogPins pins;
    sim::BatteryPack pack;
    sim::PowerModule pm(clock, pins, pack);
    pm.set_load_a(12.0);
    pm.refresh(0.001);
    // The module adds the board's own 0.4 A to the load it is given.
    const double amps = 12.0 + 0.4;
    EXPECT_NEAR(pack.current_a(), amps, 1e-12);
    EXPECT_NEAR(pins.voltage(10), pack.terminal_voltage() / 10.1, 1e-12);
    EXPECT_NEAR(pins.voltage(15), amps / 17.0, 1e-12);
    // As the ADC converts it: 12 bits over 3.3 V.
    EXPECT_NEAR(double(pins.sample(15)), amps / 17.0 / 3.3 * 4095.0, 0.5);
}

TEST(PowerModule, BatteryFaultsActInTheirWindows)
{
    // 4 cells full: 16.8 V open-circuit, 0.02 ohm; at the board's 0.4 A the
    // terminal reads 16.8 - 0.008 V.
    struct Case {
        const char *fault;
        uint64_t at_us;
        double volts;
    };
    const Case cases[] = {
        {"battery:offset=-1@1+1", 500000, 16.792},
        {"battery:offset=-1@1+1", 1500000, 15.792},
        {"battery:offset=-1@1+1", 2500000, 16.792},
        {"battery:sag=0.5@1", 1500000, 16.8 - 0.4 * 0.52},
        {"battery:disconnect@1", 1500000, 0.0},
        // Set once: 50 % is 3.83 V a cell.
        {"battery:soc=0.5@1", 1500000, 4 * 3.83 - 0.008},
    };
    for (const Case &c : cases) {
        NoClock clock;
        sim::AnalogPins pins;
        sim::BatteryPack pack;
        sim::PowerModule pm(clock, pins, pack);
        EXPECT_FALSE(pm.add_fault(sim::DeviceFault{})) << "a chip's fault is not the pack's";
        sim::DeviceFault f;
        std::string error;
        ASSERT_TRUE(sim::parse_device_fault(c.fault, f, error)) << error;
        ASSERT_TRUE(pm.add_fault(f));
        // Faults are applied before the refresh that takes the load. The zero time step draws the
        // 0.4 A without using charge, so the expected voltages hold for a pack that is still full.
        pm.apply_faults(c.at_us);
        pm.refresh(0.0);
        EXPECT_NEAR(pack.terminal_voltage(), c.volts, 1e-3) << c.fault << " at " << c.at_us;
    }
}

} // namespace
