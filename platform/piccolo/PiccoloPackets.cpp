/*
 * Converts between Piccolo CAN frames and plain values. One pair of functions packs and splits the
 * 29-bit identifier, the encoders fill a caller's payload buffer and return the length to send,
 * and the decoders check the length before they write to the output struct. The 16-bit fields pass
 * through two big-endian helpers, so their byte order is settled in one place.
 */
#include "platform/piccolo/PiccoloPackets.hpp"

namespace Piccolo {

namespace {

uint16_t be16(const uint8_t *p)
{
    return uint16_t((uint16_t(p[0]) << 8) | p[1]);
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

} // namespace

uint32_t frame_id(uint8_t packet, uint8_t type, uint8_t address)
{
    return (uint32_t(ID_GROUP) << 24) | (uint32_t(packet) << 16) | (uint32_t(type) << 8) | address;
}

bool parse_id(uint32_t id, uint8_t &packet, uint8_t &type, uint8_t &address)
{
    // The mask drops bits above 28, so an id that still carries frame flags is accepted:
    // 0x87802005 gives group 7, packet 0x80, type 0x20 and address 5.
    if (((id >> 24) & 0x1FU) != ID_GROUP) {
        return false;
    }
    packet = uint8_t(id >> 16);
    type = uint8_t(id >> 8);
    address = uint8_t(id);
    return true;
}

uint8_t encode_esc_command(uint8_t out[8], const uint16_t us[4])
{
    // All four slots are written, so a device that should get no command needs NO_COMMAND in its
    // slot. 1500 (0x05DC) in slot 1 puts 0x05 in byte 2 and 0xDC in byte 3.
    for (uint8_t i = 0; i < 4; i++) {
        put_be16(out + 2 * i, us[i]);
    }
    return 8;
}

uint8_t encode_esc_disable(uint8_t out[8])
{
    out[0] = 0xAA;
    out[1] = 0xC3;
    return 2;
}

uint8_t encode_esc_enable(uint8_t out[8])
{
    out[0] = 0xAA;
    out[1] = 0x3C;
    return 2;
}

uint8_t encode_servo_positions(uint8_t out[8], const int16_t us[4])
{
    for (uint8_t i = 0; i < 4; i++) {
        put_be16(out + 2 * i, uint16_t(us[i]));
    }
    return 8;
}

bool decode_esc_status_a(const uint8_t *data, uint8_t len, EscStatusA &out)
{
    // The length test comes first so that data[0] is not read from an empty payload.
    if (len < 8 || (data[0] & 0x80U) == 0) {
        return false;
    }
    out.mode = uint8_t(data[0] & 0x0FU);
    out.hardware_inhibit = (data[1] & 0x80U) != 0;
    out.software_inhibit = (data[1] & 0x40U) != 0;
    // The two inhibit bits also stay in flags, as bits 23 and 22.
    out.flags = (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    out.command = be16(data + 4);
    out.rpm = be16(data + 6);
    return true;
}

bool decode_esc_status_b(const uint8_t *data, uint8_t len, EscStatusB &out)
{
    if (len < 8) {
        return false;
    }
    out.voltage_dV = be16(data);
    // The cast restores the sign: 0xFFF6 becomes -10.
    out.current_dA = int16_t(be16(data + 2));
    out.duty = be16(data + 4);
    out.esc_temp_degC = int8_t(data[6]);
    out.motor_temp_degC = data[7];
    return true;
}

bool decode_esc_status_c(const uint8_t *data, uint8_t len, EscStatusC &out)
{
    // The last byte read is index 6, hence the minimum of 7; bytes 0 and 1 are skipped.
    if (len < 7) {
        return false;
    }
    out.fet_temp_raw = data[2];
    out.value1 = be16(data + 3);
    out.value2 = be16(data + 5);
    return true;
}

bool decode_esc_warnings(const uint8_t *data, uint8_t len, EscWarnings &out)
{
    if (len < 4) {
        return false;
    }
    out.warnings = be16(data);
    out.errors = be16(data + 2);
    return true;
}

bool decode_servo_status_a(const uint8_t *data, uint8_t len, ServoStatusA &out)
{
    if (len < 8) {
        return false;
    }
    out.enabled = (data[0] & 0x80U) != 0;
    // A status byte of 0xB5 gives enabled, mode 3 and flags 5.
    out.mode = uint8_t((data[0] >> 4) & 0x07U);
    out.flags = uint8_t(data[0] & 0x0FU);
    out.warnings = be16(data + 1);
    out.errors = data[3];
    out.position = int16_t(be16(data + 4));
    out.command = int16_t(be16(data + 6));
    return true;
}

bool decode_servo_status_b(const uint8_t *data, uint8_t len, ServoStatusB &out)
{
    if (len < 5) {
        return false;
    }
    out.current_cA = be16(data);
    out.voltage_cV = be16(data + 2);
    out.temp_degC = data[4];
    // Duty and speed are an optional tail: 6 or 7 bytes carry duty only, 8 carry both. An absent
    // field reads 0, so check its has_ flag first.
    out.has_duty = len >= 6;
    out.duty = out.has_duty ? int8_t(data[5]) : 0;
    out.has_speed = len >= 8;
    out.speed = out.has_speed ? int16_t(be16(data + 6)) : 0;
    return true;
}

} // namespace Piccolo
