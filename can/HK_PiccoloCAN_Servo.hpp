#pragma once
// HK_PiccoloCAN_Servo: one Piccolo servo (address index + 1): its pending
// position command and its status packets, logged as servo status
// records.
//
// Context: the main thread writes the command and logs the status under
// the driver's lock; the driver's thread takes the command and decodes
// packets.

#include "can/HK_PiccoloCAN_Device.hpp"
#include "platform/piccolo/PiccoloPackets.hpp"

class HK_PiccoloCAN_Servo : public HK_PiccoloCAN_Device {
public:
    bool handle_can_frame(const HK_HAL::CANFrame &frame, uint64_t now_us) override;
    // The enabled bit of the last status A.
    bool is_enabled() const override { return _have_a && _status_a.enabled; }

    void set_command(int16_t pulse_us)
    {
        _command_us = pulse_us;
        _new_command = true;
    }
    bool take_command(int16_t &pulse_us)
    {
        if (!_new_command) {
            return false;
        }
        pulse_us = _command_us;
        _new_command = false;
        return true;
    }
    // A status A or B arrived since the last take_status().
    bool take_status()
    {
        const bool s = _new_status;
        _new_status = false;
        return s;
    }
    const Piccolo::ServoStatusA &status_a() const { return _status_a; }
    const Piccolo::ServoStatusB &status_b() const { return _status_b; }

private:
    volatile int16_t _command_us = 0;
    volatile bool _new_command = false;
    bool _new_status = false;
    bool _have_a = false;
    Piccolo::ServoStatusA _status_a{};
    Piccolo::ServoStatusB _status_b{};
    uint8_t _stored[3][8] = {}; // address, firmware and settings packets, as received
};
