// A simulated Piccolo ESC at address n (1..16) on the CAN bus.
//
// Software-inhibited at power-up and by the disable broadcast; its enable
// packet (AA 3C to its address) clears that. Enabled, it takes its slot of
// its command group (packet (n-1)/4, slot (n-1)%4; 0x7FFF: no command)
// and drives the output of motor function n (33 + n - 1, 74 + n - 1 from
// 9) as that pulse, on the output the parameter defaults give it or, for
// motors 1-4, the frame's own wiring; inhibited, the output reads as no
// pulses. Every 20 ms it sends status A (mode, inhibit bits, command,
// RPM) and B (pack voltage sagging with the load current, the current,
// duty, ESC and motor temperatures rising with the current), every
// slow_period_ms (100) status C (FET temperature) and the warnings,
// each with seeded noise. Faults: see PiccoloPeer.
#pragma once

#include "sim/devices/can/PiccoloPeer.hpp"

namespace sim {

class PiccoloEscModel final : public PiccoloPeer {
public:
    static constexpr uint32_t FAST_PERIOD_US = 20000;
    static constexpr uint32_t DEFAULT_SLOW_PERIOD_MS = 100;
    static constexpr float FULL_RPM = 12000.0f;
    static constexpr float PACK_V = 16.8f;
    static constexpr float PACK_OHMS = 0.04f;
    static constexpr float IDLE_A = 0.3f;
    static constexpr float FULL_A = 18.0f;
    static constexpr float AMBIENT_DEGC = 25.0f;

    PiccoloEscModel(const CanPeerContext &context, uint8_t address);

    void start(uint64_t now_us) override;
    void on_frame(const VirtualCanBus::Frame &f, uint64_t time_us) override;
    void set_slow_period_ms(uint32_t ms) { _slow_period_us = ms * 1000U; }

    bool software_inhibited() const { return _sw_inhibit; }
    bool hardware_inhibited(uint64_t now_us) const { return fault_active("hwinhibit", now_us); }
    uint16_t command_us() const { return _command_us; }
    float rpm() const { return _rpm; }
    float current_a() const { return _current_a; }
    float voltage_v() const { return _voltage_v; }
    int8_t output() const { return _output; }

private:
    void fast_tick();
    void slow_tick();
    void step_physics(uint64_t now_us);
    void drive_output(uint64_t now_us);

    int8_t _output = -1;
    bool _sw_inhibit = true;
    uint16_t _command_us = 0;
    float _rpm = 0.0f;
    float _current_a = 0.0f;
    float _voltage_v = PACK_V;
    float _esc_degc = AMBIENT_DEGC;
    float _motor_degc = AMBIENT_DEGC;
    float _fet_degc = AMBIENT_DEGC;
    uint64_t _last_step_us = 0;
    uint32_t _slow_period_us = DEFAULT_SLOW_PERIOD_MS * 1000U;
};

std::unique_ptr<CanPeer> make_piccolo_esc(const CanPeerContext &context, uint8_t address);

} // namespace sim
