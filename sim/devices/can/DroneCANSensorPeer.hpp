// The simulated DroneCAN sensor nodes that measure the air and the field
// around the vehicle (--can mag@N, --can baro@N, --can airspeed@N, or @dna
// for a dynamic id), each fed from the world's truth with seeded white
// noise:
//   mag       MagneticFieldStrength2 at 50 Hz: the earth's field in the body
//             frame (gauss), sensor id 0, noise 2 mG;
//   baro      StaticPressure (Pa, variance 1 Pa²) and StaticTemperature
//             (K) at 20 Hz: the static pressure with 1 Pa noise and the
//             air temperature with 0.05 K;
//   airspeed  RawAirData at 20 Hz: static pressure, the differential
//             pressure of the airflow along the body's x axis
//             (airflow_of: 1/2 rho u |u|) with 0.5 Pa noise, and the air
//             temperature in the static and differential temperature
//             fields (K).
// The nan and inf faults put their value in every float field (pressure,
// temperature, field); the base's faults (silent, unhealthy, restart,
// corrupt, latefollowup) hold as for every peer.
//
// Kernel context throughout (timers and on_frame).
#pragma once

#include "sim/devices/can/DroneCANPeer.hpp"

namespace sim {

class DroneCANSensorPeer final : public DroneCANPeer {
public:
    enum class Sense : uint8_t { MAG, BARO, AIRSPEED };

    static constexpr uint64_t MAG_PERIOD_US = 20000;
    static constexpr uint64_t AIR_PERIOD_US = 50000;
    static constexpr double MAG_NOISE_GAUSS = 0.002;
    static constexpr double PRESSURE_NOISE_PA = 1.0;
    static constexpr double TEMPERATURE_NOISE_K = 0.05;
    static constexpr double DIFF_NOISE_PA = 0.5;
    static constexpr double KELVIN_AT_0C = 273.15;

    DroneCANSensorPeer(const CanPeerContext &context, Sense sense, uint8_t address);

    // Noise off: every value is the truth (tests).
    void set_ideal() { _ideal = true; }

protected:
    void on_running(uint64_t now_us) override;

private:
    void send_reading();
    double noise(double sd);

    Sense _sense;
    bool _ideal = false;
};

std::unique_ptr<CanPeer> make_dronecan_mag(const CanPeerContext &context, uint8_t address);
std::unique_ptr<CanPeer> make_dronecan_baro(const CanPeerContext &context, uint8_t address);
std::unique_ptr<CanPeer> make_dronecan_airspeed(const CanPeerContext &context, uint8_t address);

} // namespace sim
