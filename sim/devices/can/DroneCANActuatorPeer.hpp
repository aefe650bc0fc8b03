// The simulated DroneCAN actuators: an ESC node (--can esc:K, K the entry
// of RawCommand it takes, 0..19) and a servo node (--can servo:N, N the
// actuator id it takes, 1..16). Each drives one output of the physics in
// place of the board's pin, as the pulse its command stands for.
//
// ESC K (node id 20 + K) takes entry K of every RawCommand. It is wired to
// output CAN_D1_UC_ESC_OF + K and calibrated to the vehicle's throttle
// range (SERVOn_MIN..SERVOn_MAX of the throttle output; 1100..1900 when the
// defaults give none), as the board maps a pulse to the command: a
// reversible channel (its bit in CAN_D1_UC_ESC_RV) sends u 8191 with u in
// -1..1 over that range, a one-way one (u + 1) 8191 / 2. The ESC turns
// the value back into that pulse; without a command for 500 ms it stops
// (no pulses). Every 50 ms it sends esc.Status: the RPM of a first-order
// motor (80 ms) towards the throttle (signed when reversible) of 12 000
// RPM at full, the pack voltage sagging with the current, the current
// growing with the square of the speed, the temperature (K) rising with
// the current's square, the power in percent and its index K.
//
// Servo N (node id 40 + N) takes the commands of ArrayCommand whose
// actuator id is N: unitless u in -1..1 as 1500 + 500 u µs, PWM as the
// pulse itself; other types are ignored. It drives output N - 1 and sends
// actuator.Status every 100 ms: its id, the position (u times its half
// travel of pi/4 rad; a PWM pulse as the same u), force and speed 0, power
// unknown (127).
//
// Faults beyond the base's: nan and inf replace the float fields of the
// status messages.
//
// Kernel context throughout (timers and on_frame).
#pragma once

#include "sim/devices/can/DroneCANPeer.hpp"

namespace sim {

class DroneCANActuatorPeer final : public DroneCANPeer {
public:
    enum class Role : uint8_t { ESC, SERVO };

    static constexpr uint8_t ESC_NODE_BASE = 20;
    static constexpr uint8_t SERVO_NODE_BASE = 40;
    static constexpr uint64_t ESC_STATUS_PERIOD_US = 50000;
    static constexpr uint64_t SERVO_STATUS_PERIOD_US = 100000;
    static constexpr uint64_t COMMAND_TIMEOUT_US = 500000;
    static constexpr int32_t ESC_MAX = 8191;
    static constexpr float FULL_RPM = 12000.0f;
    static constexpr float RPM_TAU_S = 0.08f;
    static constexpr float PACK_V = 16.8f;
    static constexpr float PACK_OHMS = 0.04f;
    static constexpr float IDLE_A = 0.3f;
    static constexpr float FULL_A = 18.0f;
    static constexpr float AMBIENT_K = 298.15f;
    static constexpr float DEG_PER_A2 = 0.15f;
    static constexpr float THERMAL_TAU_S = 30.0f;
    static constexpr float SERVO_HALF_TRAVEL_RAD = 0.78539816f;

    // address: the ESC's entry K or the servo's actuator id N.
    DroneCANActuatorPeer(const CanPeerContext &context, Role role, uint8_t address);

    // The output it drives (0-based; -1: none) and the pulse it drives it
    // with (0: stopped).
    int output() const { return _output; }
    uint16_t pulse_us() const { return _pulse_us; }
    float rpm() const { return _rpm; }
    float current_a() const { return _current_a; }
    float voltage_v() const { return _voltage_v; }
    bool reversible() const { return _reversible; }

protected:
    void on_running(uint64_t now_us) override;
    bool wants(dronecan::Kind kind, uint16_t type, uint64_t &signature) const override;
    void on_transfer(const dronecan::Transfer &t, uint64_t now_us) override;

private:
    void take_raw_command(const dronecan::Transfer &t, uint64_t now_us);
    void take_array_command(const dronecan::Transfer &t, uint64_t now_us);
    void drive(uint16_t pulse_us, uint64_t now_us);
    void step(uint64_t now_us);
    void send_status();

    Role _role;
    uint8_t _address;
    int _output = -1;
    bool _reversible = false;
    uint16_t _min_us = 1100;
    uint16_t _max_us = 1900;
    uint16_t _pulse_us = 0;
    float _unity = 0.0f; // the command as -1..1 (servo position)
    uint64_t _last_command_us = 0;
    uint64_t _last_step_us = 0;
    float _rpm = 0.0f;
    float _current_a = 0.0f;
    float _voltage_v = PACK_V;
    float _temperature_k = AMBIENT_K;
};

std::unique_ptr<CanPeer> make_dronecan_esc(const CanPeerContext &context, uint8_t address);
std::unique_ptr<CanPeer> make_dronecan_servo(const CanPeerContext &context, uint8_t address);

} // namespace sim
