// HK_EscPassParser: the byte-level framing of the ESC configuration
// passthrough. A configurator on a serial port speaks two protocols in
// turn: MSP ('$' 'M' '<' length command payload XOR-checksum) for the
// flight-controller queries, and the 4-way interface protocol ('/' command
// address count parameters CRC-16/XMODEM) for the ESC commands it relays.
// feed() takes the port's bytes one at a time, keeps the link's mode (MSP
// or 4-way) and reports each complete frame; the encoders build the
// replies. It also holds the ESC bootloader's CRC.
//
// Stands alone (no firmware dependencies) so the fuzz target builds it by
// itself. Not thread-safe: one owner, the main thread.
#pragma once

#include <cstdint>

class HK_EscPassParser {
public:
    static constexpr uint16_t MSP_MAX_PAYLOAD = 192;
    static constexpr uint16_t FOURWAY_MAX_PARAMS = 256;
    // Longest replies: '$' 'M' '>' len cmd payload xor, and
    // '.' cmd addr(2) count params ack crc(2).
    static constexpr uint16_t MSP_MAX_FRAME = MSP_MAX_PAYLOAD + 6;
    static constexpr uint16_t FOURWAY_MAX_FRAME = FOURWAY_MAX_PARAMS + 8;

    // The link's mode; the values are the ones the link state reports.
    enum class Mode : uint8_t { MSP = 254, FOURWAY = 255 };

    enum class Event : uint8_t {
        NONE,          // byte taken (or dropped), no frame yet
        TO_MSP,        // a '$' in 4-way mode: now MSP, byte starts an MSP frame
        TO_FOURWAY,    // a '/' while MSP was idle: now 4-way, byte starts a frame
        MSP_REQUEST,   // a complete '<' MSP frame: msp()
        MSP_REPLY,     // a complete '>' MSP frame (another device's answer)
        FOURWAY_FRAME, // a complete 4-way frame with a good CRC: fourway()
    };

    struct MspFrame {
        uint8_t command = 0;
        uint8_t length = 0;
        uint8_t payload[MSP_MAX_PAYLOAD] = {};
    };
    struct FourWayFrame {
        uint8_t command = 0;
        uint16_t address = 0;
        uint16_t count = 0; // parameters, 1..256 (0 on the wire is 256)
        uint8_t params[FOURWAY_MAX_PARAMS] = {};
    };

    // One byte from the port. A frame reported here stays readable until
    // the next feed(); both parsers are then idle again. Bad lengths and
    // checksums drop the frame silently (counted in dropped_count()).
    Event feed(uint8_t b);

    Mode mode() const { return _mode; }
    // Back to MSP mode with both parsers idle.
    void reset();
    const MspFrame &msp() const { return _msp; }
    const FourWayFrame &fourway() const { return _fw; }
    uint32_t dropped_count() const { return _dropped; }

    // Writes a reply '$' 'M' '>' into out (at least len + 6 bytes; len at
    // most MSP_MAX_PAYLOAD). Returns the frame length.
    static uint16_t encode_msp(uint8_t command, const uint8_t *payload, uint8_t len, uint8_t *out);
    // Writes a 4-way reply into out (at least count + 8 bytes); count is
    // 1..256, sent as its low 8 bits. Returns the frame length.
    static uint16_t encode_fourway(uint8_t command, uint16_t address, const uint8_t *params,
                                   uint16_t count, uint8_t ack, uint8_t *out);

    // CRC-16/XMODEM (polynomial 0x1021, initial 0, not reflected).
    static uint16_t crc_xmodem(uint16_t crc, uint8_t b);
    // The ESC bootloader's CRC-16: reflected polynomial 0xA001, initial 0.
    static uint16_t crc_bootloader(uint16_t crc, uint8_t b);

private:
    enum class MspState : uint8_t { IDLE, HEADER_M, DIRECTION, LENGTH, COMMAND, PAYLOAD, CHECKSUM };
    enum class FwState : uint8_t {
        IDLE,
        COMMAND,
        ADDR_HIGH,
        ADDR_LOW,
        COUNT,
        PARAMS,
        CRC_HIGH,
        CRC_LOW
    };

    Event feed_msp(uint8_t b);
    Event feed_fourway(uint8_t b);
    void drop_msp();
    void drop_fourway();

    Mode _mode = Mode::MSP;
    MspState _msp_state = MspState::IDLE;
    bool _msp_reply = false;
    uint8_t _msp_offset = 0;
    uint8_t _msp_xor = 0;
    MspFrame _msp;
    FwState _fw_state = FwState::IDLE;
    uint16_t _fw_received = 0;
    uint16_t _fw_crc = 0;
    uint16_t _fw_crc_in = 0;
    FourWayFrame _fw;
    uint32_t _dropped = 0;
};
