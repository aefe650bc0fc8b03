/*
 * Plays one ESC or one servo on the bus: command messages become a pulse on an output in
 * CanActuators, and periodic status messages report the result. on_running() stops the output and
 * sets up the repeating send_status(). on_transfer() hands a message to the decoder for the peer's
 * role, which ends in drive(). Both drive() and send_status() bring the motor model up to date
 * through step(), which measures elapsed time from _last_step_us, so that field has to be set
 * before the first drive().
 */
#include "sim/devices/can/DroneCANActuatorPeer.hpp"

#include "sim/devices/can/CanActuators.hpp"

#include "dronecan/uavcan/equipment/actuator/ArrayCommand.hpp"
#include "dronecan/uavcan/equipment/actuator/Status.hpp"
#include "dronecan/uavcan/equipment/esc/RawCommand.hpp"
#include "dronecan/uavcan/equipment/esc/Status.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace sim {

namespace {

namespace eq = HK_DSDL::uavcan::equipment;

// The SERVOn_FUNCTION value the constructor searches for; the output that carries it supplies the
// pulse range of an ESC.
constexpr int THROTTLE_FUNCTION = 70;

uint16_t param_u16(const std::string &params, const std::string &name, uint16_t fallback)
{
    const double v = CanActuators::param_value(params, name.c_str(), fallback);
    // The range test comes before the cast, because converting an out-of-range double to uint16_t
    // is undefined. NaN fails it too and gives the fallback.
    return v >= 0.0 && v <= 65535.0 ? uint16_t(v) : fallback;
}

} // namespace

DroneCANActuatorPeer::DroneCANActuatorPeer(const CanPeerContext &context, Role role,
                                           uint8_t address)
    : DroneCANPeer(context, role == Role::ESC ? "esc" : "servo", address,
                   uint8_t((role == Role::ESC ? ESC_NODE_BASE : SERVO_NODE_BASE) + address)),
      _role(role), _address(address)
{
    const std::string &params = context.param_defaults;
    if (role == Role::SERVO) {
        // Servo addresses count from 1 and outputs from 0; KINDS admits 1..16, so this cannot go
        // negative through the option.
        _output = int(address) - 1;
        return;
    }
    const double of = CanActuators::param_value(params, "CAN_D1_UC_ESC_OF", 0.0);
    const int first = of >= 0.0 && of <= 32.0 ? int(of) : 0;
    // With an offset of 4, ESC 2 drives output 6. An output past the last channel becomes -1: the
    // peer still runs its model and sends status but drives nothing.
    _output = first + address < int(CanActuators::NUM_CHANNELS) ? first + address : -1;
    const uint32_t rv = uint32_t(CanActuators::param_value(params, "CAN_D1_UC_ESC_RV", 0.0));
    // The parameter is a bit mask over outputs: 5 makes outputs 0 and 2 reversible. The test for
    // -1 comes first because a shift by that amount is undefined.
    _reversible = _output >= 0 && (rv & (1U << unsigned(_output))) != 0;
    const int throttle = CanActuators::output_of_function(params, THROTTLE_FUNCTION);
    if (throttle >= 0) {
        const std::string servo = "SERVO" + std::to_string(throttle + 1);
        _min_us = param_u16(params, servo + "_MIN", _min_us);
        _max_us = param_u16(params, servo + "_MAX", _max_us);
    }
}

void DroneCANActuatorPeer::on_running(uint64_t now_us)
{
    _last_step_us = now_us;
    drive(0, now_us);
    const uint64_t period = _role == Role::ESC ? ESC_STATUS_PERIOD_US : SERVO_STATUS_PERIOD_US;
    every(now_us, period, period,
          [](DroneCANPeer &p) { static_cast<DroneCANActuatorPeer &>(p).send_status(); });
}

// Each role accepts a single message type, which is why on_transfer() can choose the decoder by
// role without looking at the type. signature is written when the answer is true.
bool DroneCANActuatorPeer::wants(dronecan::Kind kind, uint16_t type, uint64_t &signature) const
{
    if (kind != dronecan::Kind::Message) {
        return false;
    }
    if (_role == Role::ESC && type == eq::esc::RawCommand::ID) {
        signature = eq::esc::RawCommand::SIGNATURE;
        return true;
    }
    if (_role == Role::SERVO && type == eq::actuator::ArrayCommand::ID) {
        signature = eq::actuator::ArrayCommand::SIGNATURE;
        return true;
    }
    return false;
}

void DroneCANActuatorPeer::on_transfer(const dronecan::Transfer &t, uint64_t now_us)
{
    if (_role == Role::ESC) {
        take_raw_command(t, now_us);
    } else {
        take_array_command(t, now_us);
    }
}

void DroneCANActuatorPeer::drive(uint16_t pulse_us, uint64_t now_us)
{
    // Integrates the time up to now before the pulse changes, so a spell spent stopped counts as
    // zero throttle even when this call starts the motor.
    step(now_us);
    _pulse_us = pulse_us;
    if (_output >= 0) {
        context().actuators.drive(uint8_t(_output), pulse_us);
    }
}

void DroneCANActuatorPeer::take_raw_command(const dronecan::Transfer &t, uint64_t now_us)
{
    eq::esc::RawCommand cmd{};
    // An array too short to hold this ESC's entry is ignored and does not refresh
    // _last_command_us, so the timeout in send_status() keeps running.
    if (!cmd.decode(t.payload.data(), uint32_t(t.payload.size())) || cmd.cmd.len <= _address) {
        return;
    }
    // The clamp is symmetric: a raw -8192 becomes -8191, so u cannot fall below -1.
    const int32_t v = std::max(-ESC_MAX, std::min(ESC_MAX, int32_t(cmd.cmd.data[_address])));
    // The board's mapping undone: reversible u = v / 8191, one-way
    // u = 2 v / 8191 - 1, then the pulse of u over the throttle range.
    const float u = _reversible ? float(v) / float(ESC_MAX)
                                : 2.0f * float(std::max(0, v)) / float(ESC_MAX) - 1.0f;
    _unity = u;
    const float mid = 0.5f * float(_min_us + _max_us);
    const float half = 0.5f * float(_max_us - _min_us);
    _last_command_us = now_us;
    // With a range of 1000 to 2000 µs and one-way mapping, v = 0 gives u = -1 and 1000 µs, and v =
    // 8191 gives 2000 µs. A zero command is thus the minimum pulse, not the 0 that means stopped.
    drive(uint16_t(std::lround(mid + u * half)), now_us);
}

void DroneCANActuatorPeer::take_array_command(const dronecan::Transfer &t, uint64_t now_us)
{
    eq::actuator::ArrayCommand msg{};
    if (!msg.decode(t.payload.data(), uint32_t(t.payload.size()))) {
        return;
    }
    // The loop does not stop at a match, so the last usable command for this id wins.
    for (uint8_t i = 0; i < msg.commands.len; i++) {
        const eq::actuator::Command &c = msg.commands.data[i];
        if (c.actuator_id != _address || !std::isfinite(c.command_value)) {
            continue;
        }
        float pulse = 0.0f;
        // Both forms set the pulse and _unity together: unitless 0.5 gives 1750 µs, and a PWM
        // value of 1750 gives 0.5 back. Other command types are skipped without refreshing the
        // command time.
        if (c.command_type == eq::actuator::Command::COMMAND_TYPE_UNITLESS) {
            _unity = std::max(-1.0f, std::min(1.0f, c.command_value));
            pulse = 1500.0f + 500.0f * _unity;
        } else if (c.command_type == eq::actuator::Command::COMMAND_TYPE_PWM) {
            pulse = std::max(0.0f, std::min(3000.0f, c.command_value));
            _unity = std::max(-1.0f, std::min(1.0f, (pulse - 1500.0f) / 500.0f));
        } else {
            continue;
        }
        _last_command_us = now_us;
        drive(uint16_t(std::lround(pulse)), now_us);
    }
}

void DroneCANActuatorPeer::step(uint64_t now_us)
{
    const float dt = float(now_us - _last_step_us) * 1e-6f;
    _last_step_us = now_us;
    if (_role != Role::ESC) {
        return;
    }
    float throttle = 0.0f;
    if (_pulse_us != 0) {
        // Reversible: signed about the middle; one-way: 0 at the bottom.
        throttle = _reversible ? _unity : 0.5f * (_unity + 1.0f);
    }
    // Exact decay over dt, so at constant throttle two steps of 10 ms end at the same speed as one
    // of 20 ms. A second call at the same time changes nothing.
    const float a = dt > 0.0f ? 1.0f - std::exp(-dt / RPM_TAU_S) : 0.0f;
    _rpm += (throttle * FULL_RPM - _rpm) * a;
    const float load = _rpm / FULL_RPM;
    // The load is squared, so reverse draws as much current as forward. Voltage and temperature
    // follow from this current and have to be computed after it.
    _current_a = IDLE_A + (FULL_A - IDLE_A) * load * load;
    _voltage_v = PACK_V - PACK_OHMS * _current_a;
    const float k = dt > 0.0f ? 1.0f - std::exp(-dt / THERMAL_TAU_S) : 0.0f;
    _temperature_k += (AMBIENT_K + DEG_PER_A2 * _current_a * _current_a - _temperature_k) * k;
}

void DroneCANActuatorPeer::send_status()
{
    const uint64_t now = VirtualCanBus::now_us();
    // Without fresh commands the output falls back to no pulses; the test for 0 keeps this from
    // repeating with each status. _unity is left alone, so a servo goes on reporting its last
    // commanded position.
    if (_pulse_us != 0 && now - _last_command_us > COMMAND_TIMEOUT_US) {
        drive(0, now);
    }
    step(now);
    if (_role == Role::SERVO) {
        eq::actuator::Status s{};
        s.actuator_id = _address;
        s.position = faulty(_unity * SERVO_HALF_TRAVEL_RAD);
        s.force = faulty(0.0f);
        s.speed = faulty(0.0f);
        s.power_rating_pct = eq::actuator::Status::POWER_RATING_PCT_UNKNOWN;
        broadcast(s);
        return;
    }
    eq::esc::Status s{};
    s.error_count = 0;
    s.voltage = faulty(_voltage_v);
    s.current = faulty(_current_a);
    s.temperature = faulty(_temperature_k);
    s.rpm = int32_t(std::lround(_rpm));
    // The magnitude is used, so reverse also reports a positive percentage, and the cap at 127
    // fits the message's 7-bit field.
    s.power_rating_pct = uint8_t(std::min(127.0f, std::fabs(_rpm) / FULL_RPM * 100.0f));
    s.esc_index = _address;
    broadcast(s);
}

std::unique_ptr<CanPeer> make_dronecan_esc(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(
        new DroneCANActuatorPeer(context, DroneCANActuatorPeer::Role::ESC, address));
}

std::unique_ptr<CanPeer> make_dronecan_servo(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(
        new DroneCANActuatorPeer(context, DroneCANActuatorPeer::Role::SERVO, address));
}

} // namespace sim
