#pragma once
// Our SRXL2 bus library: the device side of an SRXL2 half-duplex bus, as
// the protocol's published description lays it out. Every packet is
// 0xA6, packet type, total length, payload, CRC-16/XMODEM sent high byte
// first; multi-byte fields are little-endian. The library frames and
// answers the bus; the user supplies the serial port and takes the
// channel data through the callbacks declared at the end.
//
// Packets understood:
//   0x21 handshake: source id, destination id, priority, baud code
//        (0 115200, 1 400000), info, 32-bit unique id.
//   0xCD control: command (0 channels, 1 failsafe channels, 2 VTX), then
//        for channel data: reply id, RSSI (int8: >= 0 percent, < 0 dBm),
//        frame losses (16 bits), 32-bit channel mask and one 16-bit value
//        per set bit; for VTX: reply id, band, channel, pit, power, power
//        (mW, 16 bits), region.
//   0x41 bind: request, device id, bind type, options, 64-bit GUID,
//        32-bit unique id.
//   0x80 telemetry (sent): destination id and 16 payload bytes.
//
// One bus (index 0) and one device. Single-threaded: every call and every
// callback runs on the caller's thread.

#include <cstdint>

constexpr uint8_t SRXL_START = 0xA6;
constexpr uint8_t SRXL_MAX_PACKET = 80;
constexpr uint8_t SRXL_HANDSHAKE_ID = 0x21;
constexpr uint8_t SRXL_BIND_ID = 0x41;
constexpr uint8_t SRXL_TELEM_ID = 0x80;
constexpr uint8_t SRXL_CTRL_ID = 0xCD;
constexpr uint8_t SRXL_CTRL_CMD_CHANNEL = 0x00;
constexpr uint8_t SRXL_CTRL_CMD_CHANNEL_FS = 0x01;
constexpr uint8_t SRXL_CTRL_CMD_VTX = 0x02;
constexpr uint8_t SRXL_MAX_CHANNELS = 32;
constexpr uint8_t SRXL_TELEM_PAYLOAD = 16;

// Channel state after a control packet: values in the protocol's units
// (16 bits, centre 32768), the mask of channels the last packet set.
struct SrxlChannelData {
    int8_t rssi; // >= 0 percent, < 0 dBm
    uint16_t frame_losses;
    uint32_t mask;
    uint16_t values[SRXL_MAX_CHANNELS];
};

struct SrxlVtxData {
    uint8_t band;
    uint8_t channel;
    uint8_t pit;
    uint8_t power;
    uint16_t power_mw;
    uint8_t region;
};

// Sets this device up: id (high nibble the device type, low nibble its
// number; 0 is refused), priority, info bits, unique id. False on a bad id.
bool srxlInitDevice(uint8_t device_id, uint8_t priority, uint8_t info, uint32_t unique_id);
// Sets bus bus_index up on the user's port number uart; baud_supported
// bit 0: 400000 allowed. False when the device is not set up.
bool srxlInitBus(uint8_t bus_index, uint8_t uart, uint8_t baud_supported);
// One whole received packet. Returns true when it carried channel data
// (srxlReceivedChannelData has then been called).
bool srxlParsePacket(uint8_t bus_index, const uint8_t *packet, uint8_t length);
// Lets time pass on the bus: after 50 ms without a packet the link is
// lost; an unconnected device announces itself with a handshake.
void srxlRun(uint8_t bus_index, int16_t elapsed_ms);
// Asks the bus master to enter bind mode of bind_type; broadcast asks every
// receiver. False when no master is known.
bool srxlEnterBind(uint8_t bind_type, bool broadcast);
// True once a master's handshake (or its control data) has been seen.
bool srxlIsConnected(uint8_t bus_index);

// Callbacks the user provides.
void srxlChangeBaudRate(uint8_t uart, uint32_t baud);
void srxlSendOnUart(uint8_t uart, const uint8_t *bytes, uint8_t length);
void srxlReceivedChannelData(const SrxlChannelData *data, bool is_failsafe);
bool srxlOnBind(uint8_t bind_type, uint32_t unique_id);
void srxlOnVtx(const SrxlVtxData *vtx);
void srxlFillTelemetry(uint8_t payload[SRXL_TELEM_PAYLOAD]);
