// A battery pack for the simulator: cells in series with one open-circuit
// voltage curve over state of charge, an internal resistance, and the
// charge integrated over the virtual clock. Terminal voltage =
// cells x OCV(SoC) - I x R. Its current is what the caller says the
// vehicle draws (motors, board, a test's load); discharge is positive.
//
// Per-cell open-circuit voltage (a typical lithium-polymer cell at room
// temperature, linear between the points):
//   SoC %   0    5    10   20   30   40   50   60   70   80   90   100
//   V      3.30 3.50 3.60 3.70 3.75 3.79 3.83 3.87 3.92 3.98 4.08 4.20
//
// Faults: a voltage offset on the terminal, a sudden sag (extra series
// resistance), a state of charge set outright, a disconnect (0 V, no
// current).
//
// Pure model: no clock, no locks; the owner steps it.
#pragma once

#include <cstdint>

namespace sim {

class BatteryPack {
public:
    struct Config {
        uint8_t cells = 4;
        double capacity_mah = 5000.0;
        double resistance_ohm = 0.02; // whole pack
        double initial_soc = 1.0;     // 0..1
    };

    BatteryPack() : BatteryPack(Config()) {}
    explicit BatteryPack(const Config &config);

    // Advances dt_s at current_a (discharge positive; ignored while
    // disconnected).
    void step(double current_a, double dt_s);

    // Per-cell open-circuit voltage at soc (0..1, limited).
    static double cell_ocv(double soc);

    double soc() const { return _soc; }
    double open_circuit_voltage() const;
    double terminal_voltage() const;
    double current_a() const { return _disconnected ? 0.0 : _current_a; }
    // Integrals since start: mAh and Wh (terminal voltage x current).
    double consumed_mah() const { return _consumed_mah; }
    double consumed_wh() const { return _consumed_wh; }
    const Config &config() const { return _config; }

    // Faults.
    void set_voltage_offset(double volts) { _offset_v = volts; }
    void set_sag(double extra_ohm) { _sag_ohm = extra_ohm; }
    void set_soc(double soc);
    void set_disconnected(bool d) { _disconnected = d; }
    bool disconnected() const { return _disconnected; }

private:
    Config _config;
    double _soc;
    double _current_a = 0.0;
    double _consumed_mah = 0.0;
    double _consumed_wh = 0.0;
    double _offset_v = 0.0;
    double _sag_ohm = 0.0;
    bool _disconnected = false;
};

} // namespace sim
