#pragma once
// HK_PiccoloCAN_ESC: one Piccolo ESC (address index + 1): its pending
// command, its status packets, and the telemetry it feeds to the ESC
// telemetry store at index index (RPM from status A; voltage, current and
// temperatures from status B; the FET temperature from status C).
//
// Context: the main thread writes the command; the driver's thread takes
// it and decodes packets.

#include "can/HK_PiccoloCAN_Device.hpp"
#include "io/esc_telem/HK_ESC_Telem_Backend.hpp"
#include "platform/piccolo/PiccoloPackets.hpp"

class HK_PiccoloCAN_ESC : public HK_PiccoloCAN_Device, public HK_ESC_Telem_Backend {
public:
    HK_PiccoloCAN_ESC() = default;
    void set_index(uint8_t index) { _index = index; }

    bool handle_can_frame(const HK_HAL::CANFrame &frame, uint64_t now_us) override;
    // Neither inhibit bit of the last status A is set.
    bool is_enabled() const override;
    bool is_hardware_inhibited() const { return _have_a && _status_a.hardware_inhibit; }

    // The command (µs) the next group packet carries.
    void set_command(uint16_t pulse_us)
    {
        _command_us = pulse_us;
        _new_command = true;
    }
    // Takes a pending command: true with it in pulse_us once per command.
    bool take_command(uint16_t &pulse_us)
    {
        if (!_new_command) {
            return false;
        }
        pulse_us = _command_us;
        _new_command = false;
        return true;
    }
    bool new_telemetry() const { return _new_telemetry; }
    const Piccolo::EscStatusA &status_a() const { return _status_a; }
    const Piccolo::EscStatusB &status_b() const { return _status_b; }

private:
    // The larger of the ESC's temperature in status B and the FET's in the
    // last status C, centidegrees.
    int16_t temperature_cdeg() const;

    uint8_t _index = 0;
    volatile uint16_t _command_us = 0;
    volatile bool _new_command = false;
    bool _new_telemetry = false;
    bool _have_a = false, _have_b = false, _have_c = false;
    Piccolo::EscStatusA _status_a{};
    Piccolo::EscStatusB _status_b{};
    Piccolo::EscStatusC _status_c{};
    Piccolo::EscWarnings _warnings{};
    uint8_t _stored[3][8] = {}; // address, firmware and settings packets, as received
};
