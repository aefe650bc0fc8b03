#pragma once
// The Piccolo CAN packets of the ESCs and servos that speak that
// protocol: identifiers, the command packets sent to them and the status
// packets they send. Frames use 29-bit ids: bits 24-28 hold 7, bits 16-23
// the packet id, bits 8-15 the device type (0x20 ESC, 0x00 servo) and bits
// 0-7 the device address (1..16, 0xFF for all). Multi-byte fields are
// big-endian. Pure functions: no state, no allocation, any context.

#include <cstdint>

namespace Piccolo {

constexpr uint8_t ID_GROUP = 7;
constexpr uint8_t TYPE_ESC = 0x20;
constexpr uint8_t TYPE_SERVO = 0x00;
constexpr uint8_t ADDRESS_BROADCAST = 0xFF;
constexpr uint8_t MAX_ADDRESS = 16;
// A command slot that carries no command.
constexpr uint16_t NO_COMMAND = 0x7FFF;

// Packet ids.
enum Packet : uint8_t {
    COMMAND_GROUP_0 = 0, // .. 3: four devices each
    ESC_DISABLE = 32,
    ENABLE = 33,
    SERVO_STATUS_A = 96,
    SERVO_STATUS_B = 97,
    SERVO_ADDRESS = 112,
    SERVO_FIRMWARE = 114,
    SERVO_SETTINGS = 117,
    ESC_STATUS_A = 128,
    ESC_STATUS_B = 129,
    ESC_STATUS_C = 130,
    ESC_WARNINGS = 134,
    ESC_ADDRESS = 144,
    ESC_FIRMWARE = 146,
    ESC_SETTINGS = 149,
};

// The 29-bit id of a packet (no frame flag bits).
uint32_t frame_id(uint8_t packet, uint8_t type, uint8_t address);
// Splits a 29-bit id; false when bits 24-28 are not 7.
bool parse_id(uint32_t id, uint8_t &packet, uint8_t &type, uint8_t &address);

// Payload writers; each returns the payload length.
// Four ESC pulse widths (µs, NO_COMMAND for none): 8 bytes.
uint8_t encode_esc_command(uint8_t out[8], const uint16_t us[4]);
// ESC disable (0xAA 0xC3) and enable (0xAA 0x3C): 2 bytes.
uint8_t encode_esc_disable(uint8_t out[8]);
uint8_t encode_esc_enable(uint8_t out[8]);
// Four servo positions (µs, NO_COMMAND for none): 8 bytes.
uint8_t encode_servo_positions(uint8_t out[8], const int16_t us[4]);

struct EscStatusA {
    uint8_t mode;          // bits 0-3 of byte 0
    bool hardware_inhibit; // byte 1 bit 7
    bool software_inhibit; // byte 1 bit 6
    uint32_t flags;        // bytes 1-3, byte 1 highest
    uint16_t command;
    uint16_t rpm;
};
struct EscStatusB {
    uint16_t voltage_dV;
    int16_t current_dA;
    uint16_t duty;
    int8_t esc_temp_degC;
    uint8_t motor_temp_degC;
};
struct EscStatusC {
    uint8_t fet_temp_raw; // °C + 50
    uint16_t value1;
    uint16_t value2;
    int16_t fet_temp_degC() const { return int16_t(int16_t(fet_temp_raw) - 50); }
};
struct EscWarnings {
    uint16_t warnings;
    uint16_t errors;
};
struct ServoStatusA {
    bool enabled;  // status bit 7
    uint8_t mode;  // status bits 4-6
    uint8_t flags; // status bits 0-3
    uint16_t warnings;
    uint8_t errors;
    int16_t position;
    int16_t command;
};
struct ServoStatusB {
    uint16_t current_cA;
    uint16_t voltage_cV;
    uint8_t temp_degC;
    bool has_duty;
    int8_t duty;
    bool has_speed;
    int16_t speed;
};

// Decoders: false (out unchanged) when the payload is shorter than the
// packet's minimum, or, for ESC status A, when byte 0 bit 7 is clear.
bool decode_esc_status_a(const uint8_t *data, uint8_t len, EscStatusA &out);
bool decode_esc_status_b(const uint8_t *data, uint8_t len, EscStatusB &out);
bool decode_esc_status_c(const uint8_t *data, uint8_t len, EscStatusC &out);
bool decode_esc_warnings(const uint8_t *data, uint8_t len, EscWarnings &out);
bool decode_servo_status_a(const uint8_t *data, uint8_t len, ServoStatusA &out);
bool decode_servo_status_b(const uint8_t *data, uint8_t len, ServoStatusB &out);

} // namespace Piccolo
