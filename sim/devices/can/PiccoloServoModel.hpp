// A simulated Piccolo servo at address n (1..16) on the CAN bus.
//
// Disabled at power-up; its enable packet (empty, to its address) enables
// it. Enabled, it takes its slot of its position group (packet (n-1)/4,
// slot (n-1)%4, int16 µs; 0x7FFF: none) and slews toward it at SLEW_US_S,
// driving output n as that pulse (no pulses until it first moves). Every
// 20 ms it sends status A (enabled bit, mode, position, command) and B
// (current rising with the slew, supply voltage, temperature, duty,
// speed), with seeded noise. Faults: see PiccoloPeer (hwinhibit: it never
// enables).
#pragma once

#include "sim/devices/can/PiccoloPeer.hpp"

namespace sim {

class PiccoloServoModel final : public PiccoloPeer {
public:
    static constexpr uint32_t PERIOD_US = 20000;
    // The position moves (and drives the output) in steps this long.
    static constexpr uint32_t STEP_US = 1000;
    static constexpr float SLEW_US_S = 4000.0f;
    static constexpr float SUPPLY_V = 7.4f;

    PiccoloServoModel(const CanPeerContext &context, uint8_t address);

    void start(uint64_t now_us) override;
    void on_frame(const VirtualCanBus::Frame &f, uint64_t time_us) override;

    bool enabled() const { return _enabled; }
    float position_us() const { return _position_us; }
    int16_t command_us() const { return _command_us; }

private:
    void tick();
    void step_tick();
    void step(uint64_t now_us);

    bool _enabled = false;
    bool _commanded = false;
    int16_t _command_us = 1500;
    float _position_us = 1500.0f;
    float _speed_us_s = 0.0f;
    uint64_t _last_step_us = 0;
};

std::unique_ptr<CanPeer> make_piccolo_servo(const CanPeerContext &context, uint8_t address);

} // namespace sim
