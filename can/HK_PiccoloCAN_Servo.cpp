/*
 * Decodes servo packets into the records that the main thread logs. An accepted packet of any
 * handled kind refreshes the receive time, but only status A and B raise _new_status, which
 * take_status() clears. The enabled state rests on status A alone, so a servo heard only through
 * other packets is present yet not enabled.
 */
#include "can/HK_PiccoloCAN_Servo.hpp"

#include <cstring>

namespace {

constexpr uint8_t MIN_STORED_LEN = 8;

} // namespace

bool HK_PiccoloCAN_Servo::handle_can_frame(const HK_HAL::CANFrame &frame, uint64_t now_us)
{
    uint8_t packet = 0, type = 0, address = 0;
    if (!frame.isExtended() ||
        !Piccolo::parse_id(frame.id & HK_HAL::CANFrame::MASK_EXT_ID, packet, type, address) ||
        type != Piccolo::TYPE_SERVO) {
        return false;
    }
    const uint8_t len = frame.dlc > 8 ? 8 : frame.dlc;
    switch (packet) {
    case Piccolo::SERVO_STATUS_A:
        if (!Piccolo::decode_servo_status_a(frame.data, len, _status_a)) {
            return false;
        }
        _have_a = true;
        _new_status = true;
        break;
    case Piccolo::SERVO_STATUS_B:
        if (!Piccolo::decode_servo_status_b(frame.data, len, _status_b)) {
            return false;
        }
        _new_status = true;
        break;
    case Piccolo::SERVO_ADDRESS:
    case Piccolo::SERVO_FIRMWARE:
    case Piccolo::SERVO_SETTINGS: {
        if (len < MIN_STORED_LEN) {
            return false;
        }
        const uint8_t slot =
            packet == Piccolo::SERVO_ADDRESS ? 0 : (packet == Piccolo::SERVO_FIRMWARE ? 1 : 2);
        // len is between MIN_STORED_LEN and the cap above, so exactly 8 bytes fill the row.
        memcpy(_stored[slot], frame.data, len);
        break;
    }
    default:
        return false;
    }
    _last_rx_us = now_us;
    return true;
}
