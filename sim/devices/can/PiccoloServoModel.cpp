/*
 * Simulates one servo whose position slews toward the last accepted command and drives an actuator
 * output as it goes. A 1 ms timer, the 20 ms status timer and incoming frames all advance the
 * motion through step(), which works from the time since the previous step, so they can interleave
 * freely. start() must come first to set that time.
 */
#include "sim/devices/can/PiccoloServoModel.hpp"

#include "platform/piccolo/PiccoloPackets.hpp"
#include "sim/devices/can/CanActuators.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v & 0xFF);
}

} // namespace

PiccoloServoModel::PiccoloServoModel(const CanPeerContext &context, uint8_t address)
    : PiccoloPeer(context, address, Piccolo::TYPE_SERVO, "piccolo-servo")
{
}

void PiccoloServoModel::start(uint64_t now_us)
{
    _last_step_us = now_us;
    _actuators.drive(uint8_t(_address - 1), 0);
    VirtualCanBus::call_at(now_us + 1000U * _address + 250, [this] { tick(); });
    VirtualCanBus::call_at(now_us + STEP_US, [this] { step_tick(); });
}

void PiccoloServoModel::step_tick()
{
    const uint64_t now = VirtualCanBus::now_us();
    step(now);
    VirtualCanBus::call_at(now + STEP_US, [this] { step_tick(); });
}

void PiccoloServoModel::step(uint64_t now_us)
{
    const float dt = float(now_us - _last_step_us) * 1e-6f;
    _last_step_us = now_us;
    const float target = float(_command_us);
    // The slew limit scales with dt: 1 ms allows 4 µs of travel, so going from 1500 to 1900 takes
    // 100 ms.
    const float max_move = SLEW_US_S * dt;
    const float move = std::max(-max_move, std::min(max_move, target - _position_us));
    _position_us += move;
    _speed_us_s = dt > 0.0f ? move / dt : 0.0f;
    // Pulses begin with the first accepted command, even one that equals the 1500 starting
    // position.
    if (_commanded) {
        _actuators.drive(uint8_t(_address - 1), uint16_t(std::lround(_position_us)));
    }
}

void PiccoloServoModel::on_frame(const VirtualCanBus::Frame &f, uint64_t time_us)
{
    uint8_t packet = 0;
    bool broadcast = false;
    if (!addressed(f, packet, broadcast)) {
        return;
    }
    // Finish the motion toward the old target up to this instant before a new command replaces it.
    step(time_us);
    if (packet == Piccolo::ENABLE && !broadcast) {
        if (!fault_active("noenable", time_us) && !fault_active("hwinhibit", time_us)) {
            _enabled = true;
        }
    } else if (packet <= Piccolo::COMMAND_GROUP_0 + 3 && broadcast &&
               packet == (_address - 1) / 4 && f.dlc >= 8 && _enabled) {
        const uint8_t slot = uint8_t((_address - 1) % 4);
        const uint16_t raw = uint16_t(f.data[2 * slot] << 8 | f.data[2 * slot + 1]);
        // Compare the raw value before the signed conversion; a no-command slot leaves the
        // previous target in force.
        if (raw != Piccolo::NO_COMMAND) {
            _command_us = int16_t(raw);
            _commanded = true;
        }
    }
}

void PiccoloServoModel::tick()
{
    const uint64_t now = VirtualCanBus::now_us();
    step(now);
    // Clearing the flag here means that after the fault ends the servo refuses commands until a
    // new enable packet arrives.
    if (fault_active("hwinhibit", now)) {
        _enabled = false;
    }
    uint8_t a[8] = {};
    a[0] = uint8_t((_enabled ? 0x80u : 0u) | (1u << 4));
    put_u16(&a[4], uint16_t(int16_t(std::lround(_position_us))));
    put_u16(&a[6], uint16_t(_command_us));
    send_packet(Piccolo::SERVO_STATUS_A, a, 8, true);
    uint8_t b[8] = {};
    // Current follows the slew speed: 0.15 A at rest, and 0.15 + 4000 * 0.0002 = 0.95 A at full
    // slew, sent as 95. The clamp below keeps noise from making the unsigned field negative.
    const float amps = 0.15f + std::fabs(_speed_us_s) * 0.0002f + float(_random.normal()) * 0.005f;
    put_u16(&b[0], uint16_t(std::lround(std::max(0.0f, amps) * 100.0f)));
    put_u16(&b[2], uint16_t(std::lround((SUPPLY_V + float(_random.normal()) * 0.01f) * 100.0f)));
    b[4] = 31;
    // Duty is the speed as a signed percentage of the slew limit, clamped because rounding in move
    // / dt can pass 100.
    b[5] = uint8_t(
        int8_t(std::lround(std::max(-100.0f, std::min(100.0f, _speed_us_s / SLEW_US_S * 100.0f)))));
    put_u16(&b[6], uint16_t(int16_t(std::lround(_speed_us_s))));
    send_packet(Piccolo::SERVO_STATUS_B, b, 8, false);
    VirtualCanBus::call_at(now + PERIOD_US, [this] { tick(); });
}

std::unique_ptr<CanPeer> make_piccolo_servo(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(new PiccoloServoModel(context, address));
}

} // namespace sim
