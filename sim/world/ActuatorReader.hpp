// Turns the pulses on the board's output pins into what the vehicle's
// servos, ESCs and sail winch do with them.
//
// A model holds one reader, built from its wiring (OutputAssignment) and
// the calibration of its devices. A real servo or ESC is calibrated to the
// transmitter or autopilot driving it; the defaults here match the
// firmware's default output range (1100..1900 µs, neutral 1500 µs), so a
// full command from the firmware is a full command at the device.
//
// Without a valid pulse (pin silent, or a width outside VALID_MIN_US..
// VALID_MAX_US) an ESC stops its motor and a servo or winch holds where it
// is, as the hardware does.
//
// A throttle pin carrying fast PWM (a brushed motor) is read by the motor
// driver on it: with the firmware driving the function's direction pad
// (OutputAssignment::direction_gpio) a direction-and-magnitude driver,
// duty as magnitude and the pad high for reverse; otherwise a bipolar one,
// 50 % duty standing still, 0 % full reverse, 100 % full forward, with a
// dead band of ESC_DEADBAND_US's share of the ESC's half range.
#pragma once

#include "sim/world/ActuatorInput.hpp"
#include "sim/world/OutputAssignment.hpp"

#include <cstdint>

namespace sim {

struct PulseCalibration {
    uint16_t min_us = 1100;   // full reverse / full left / winch at 0
    uint16_t trim_us = 1500;  // neutral of a two-way device
    uint16_t max_us = 1900;   // full forward / full right / winch at 1
    uint16_t deadband_us = 0; // around trim, read as neutral (ESCs: a few µs)
};

class ActuatorReader {
public:
    // Pulses a device accepts; anything else is no signal.
    static constexpr uint16_t VALID_MIN_US = 800;
    static constexpr uint16_t VALID_MAX_US = 2200;
    // A typical ESC's neutral dead band.
    static constexpr uint16_t ESC_DEADBAND_US = 5;

    // Copies wiring and calibrations. The calibrations must have
    // min_us < trim_us < max_us (asserted).
    ActuatorReader(const OutputAssignment &wiring, const PulseCalibration &servo,
                   const PulseCalibration &esc);
    explicit ActuatorReader(const OutputAssignment &wiring);

    // ESC or brushed motor driver on the pin of function: −1 (full
    // reverse) .. 1 (full forward); 0 when the function is not wired or its
    // pin has no valid pulse.
    double esc(const ActuatorInput &in, OutputFunction function) const;

    // Two-way servo on the pin of function: −1 (min pulse) .. 1 (max pulse);
    // last when the function is not wired or its pin has no valid pulse.
    double servo(const ActuatorInput &in, OutputFunction function, double last) const;

    // One-way device (sail winch) on the pin of function: 0 (min pulse) .. 1
    // (max pulse); last without a valid pulse.
    double winch(const ActuatorInput &in, OutputFunction function, double last) const;

    const OutputAssignment &wiring() const { return _wiring; }

private:
    bool pulse(const ActuatorInput &in, OutputFunction function, uint16_t &us) const;
    bool brushed(const ActuatorInput &in, OutputFunction function, double &value) const;
    static double two_way(const PulseCalibration &cal, uint16_t us);

    OutputAssignment _wiring;
    PulseCalibration _servo;
    PulseCalibration _esc;
};

} // namespace sim
