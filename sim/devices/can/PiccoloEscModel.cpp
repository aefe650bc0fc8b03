/*
 * Simulates one ESC as a command-driven state machine with a small motor, battery and thermal
 * model. Frames change the inhibit flag and the held command, and the resulting pulse goes to the
 * actuator output at once, while two self-rescheduling timers send the status packets. Frames and
 * timers first step the same physics state from the time of the previous step, so what they report
 * is current. start() must run before frames arrive, because it sets the time the first step
 * counts from.
 */
#include "sim/devices/can/PiccoloEscModel.hpp"

#include "platform/piccolo/PiccoloPackets.hpp"
#include "sim/devices/can/CanActuators.hpp"
#include "sim/world/OutputAssignment.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr uint16_t NEUTRAL_US = 1500;
constexpr float HALF_RANGE_US = 500.0f;
constexpr float RPM_TAU_S = 0.08f;
constexpr float ESC_DEG_PER_A2 = 0.15f; // steady rise over ambient per A²
constexpr float MOTOR_DEG_PER_A2 = 0.25f;
constexpr float THERMAL_TAU_S = 30.0f;

void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v & 0xFF);
}

// Motors 1 to 8 map to 33 to 40, and 9 to 16 to 82 to 89.
int motor_function(uint8_t n)
{
    return n <= 8 ? 32 + n : 73 + n;
}

} // namespace

PiccoloEscModel::PiccoloEscModel(const CanPeerContext &context, uint8_t address)
    : PiccoloPeer(context, address, Piccolo::TYPE_ESC, "piccolo-esc")
{
    _output =
        int8_t(CanActuators::output_of_function(context.param_defaults, motor_function(address)));
    // The parameter defaults win; the frame's wiring is only a fallback. If neither names an
    // output, _output stays negative and drive_output() does nothing.
    if (_output < 0 && address <= 4) {
        const OutputFunction f = OutputFunction(int16_t(int(OutputFunction::MOTOR1) + address - 1));
        _output = OutputAssignment::defaults_for(context.frame).channel(f);
    }
}

void PiccoloEscModel::start(uint64_t now_us)
{
    _last_step_us = now_us;
    drive_output(now_us);
    // Spread the devices' packets a little, as their clocks would be.
    VirtualCanBus::call_at(now_us + 1000U * _address, [this] { fast_tick(); });
    VirtualCanBus::call_at(now_us + 1000U * _address + 500, [this] { slow_tick(); });
}

void PiccoloEscModel::drive_output(uint64_t now_us)
{
    if (_output < 0) {
        return;
    }
    const bool running = !_sw_inhibit && !hardware_inhibited(now_us) && _command_us != 0 &&
                         _command_us != Piccolo::NO_COMMAND;
    _actuators.drive(uint8_t(_output), running ? _command_us : 0);
}

void PiccoloEscModel::on_frame(const VirtualCanBus::Frame &f, uint64_t time_us)
{
    uint8_t packet = 0;
    bool broadcast = false;
    if (!addressed(f, packet, broadcast)) {
        return;
    }
    // Integrate up to this frame under the old command and inhibit state, so that a change made
    // below counts only from now on.
    step_physics(time_us);
    if (packet == Piccolo::ESC_DISABLE && broadcast && f.dlc >= 2 && f.data[0] == 0xAA &&
        f.data[1] == 0xC3) {
        _sw_inhibit = true;
    } else if (packet == Piccolo::ENABLE && !broadcast && f.dlc >= 2 && f.data[0] == 0xAA &&
               f.data[1] == 0x3C) {
        if (!fault_active("noenable", time_us)) {
            _sw_inhibit = false;
        }
    } else if (packet <= Piccolo::COMMAND_GROUP_0 + 3 && broadcast &&
               packet == (_address - 1) / 4 && f.dlc >= 8) {
        // Address 6, for example, listens to group 1 and takes slot 1, which is bytes 2 and 3,
        // high byte first.
        const uint8_t slot = uint8_t((_address - 1) % 4);
        const uint16_t us = uint16_t(f.data[2 * slot] << 8 | f.data[2 * slot + 1]);
        if (us != Piccolo::NO_COMMAND && !_sw_inhibit && !hardware_inhibited(time_us)) {
            _command_us = us;
        }
    }
    drive_output(time_us);
}

void PiccoloEscModel::step_physics(uint64_t now_us)
{
    const float dt = float(now_us - _last_step_us) * 1e-6f;
    _last_step_us = now_us;
    const bool running = !_sw_inhibit && !hardware_inhibited(now_us) && _command_us != 0 &&
                         _command_us != Piccolo::NO_COMMAND;
    float throttle = 0.0f;
    if (running) {
        // Throttle is the distance from neutral, so 1000 and 2000 both give full speed and 1750
        // gives 0.5, a target of 6000 RPM.
        throttle = std::min(1.0f, std::fabs(float(int(_command_us) - NEUTRAL_US)) / HALF_RANGE_US);
    }
    const float target_rpm = throttle * FULL_RPM;
    // The exact first-order response over dt: the result does not depend on how frames and timers
    // split the time. A 20 ms step closes about 22 % of the gap.
    const float a = dt > 0.0f ? 1.0f - std::exp(-dt / RPM_TAU_S) : 0.0f;
    _rpm += (target_rpm - _rpm) * a;
    // Current grows with the square of speed: 6000 RPM draws 0.3 + 17.7 * 0.25 = 4.725 A, which
    // sags the pack to about 16.61 V.
    _current_a = IDLE_A + (FULL_A - IDLE_A) * (_rpm / FULL_RPM) * (_rpm / FULL_RPM);
    _voltage_v = PACK_V - PACK_OHMS * _current_a;
    const float k = dt > 0.0f ? 1.0f - std::exp(-dt / THERMAL_TAU_S) : 0.0f;
    const float i2 = _current_a * _current_a;
    _esc_degc += (AMBIENT_DEGC + ESC_DEG_PER_A2 * i2 - _esc_degc) * k;
    _motor_degc += (AMBIENT_DEGC + MOTOR_DEG_PER_A2 * i2 - _motor_degc) * k;
    _fet_degc = _esc_degc + 0.05f * i2;
}

void PiccoloEscModel::fast_tick()
{
    const uint64_t now = VirtualCanBus::now_us();
    step_physics(now);
    const bool hw = hardware_inhibited(now);
    uint8_t a[8] = {};
    a[0] = uint8_t(0x80u | ((_sw_inhibit || hw) ? 0u : 2u));
    a[1] = uint8_t((hw ? 0x80u : 0u) | (_sw_inhibit ? 0x40u : 0u));
    put_u16(&a[4], _command_us);
    const float rpm_noise = float(_random.normal()) * 5.0f;
    // Clamp before the cast, since converting a negative or too large float to uint16_t is
    // undefined. A stopped motor gets no noise and reads exactly 0.
    put_u16(&a[6],
            uint16_t(std::max(0.0f, std::min(65535.0f, _rpm + (_rpm > 0.0f ? rpm_noise : 0.0f)))));
    send_packet(Piccolo::ESC_STATUS_A, a, 8, true);

    uint8_t b[8] = {};
    const float v = _voltage_v + float(_random.normal()) * 0.02f;
    const float i = _current_a + float(_random.normal()) * 0.02f;
    // Voltage and current go out in tenths (16.8 V is 168) and duty in thousandths of full speed.
    // The current is cast through int16_t to keep its sign.
    put_u16(&b[0], uint16_t(std::lround(v * 10.0f)));
    put_u16(&b[2], uint16_t(int16_t(std::lround(i * 10.0f))));
    put_u16(&b[4], uint16_t(std::lround(_rpm / FULL_RPM * 1000.0f)));
    b[6] = uint8_t(int8_t(std::lround(_esc_degc)));
    b[7] = uint8_t(std::lround(_motor_degc));
    send_packet(Piccolo::ESC_STATUS_B, b, 8, false);
    VirtualCanBus::call_at(now + FAST_PERIOD_US, [this] { fast_tick(); });
}

void PiccoloEscModel::slow_tick()
{
    const uint64_t now = VirtualCanBus::now_us();
    step_physics(now);
    uint8_t c[8] = {};
    // The temperature is sent with an offset of 50, so 25 °C goes out as 75.
    c[2] = uint8_t(std::lround(_fet_degc + 50.0f));
    send_packet(Piccolo::ESC_STATUS_C, c, 7, false);
    uint8_t w[4] = {};
    send_packet(Piccolo::ESC_WARNINGS, w, 4, false);
    // The period is read here, so a changed one takes effect after the next tick already
    // scheduled.
    VirtualCanBus::call_at(now + _slow_period_us, [this] { slow_tick(); });
}

std::unique_ptr<CanPeer> make_piccolo_esc(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(new PiccoloEscModel(context, address));
}

} // namespace sim
