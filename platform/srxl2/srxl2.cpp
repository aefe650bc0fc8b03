/*
 * Runs the device end of an SRXL2 link: it checks incoming packets, keeps the link state and the
 * last channel data, and sends handshakes, telemetry and bind requests. srxlInitDevice has to
 * succeed before srxlInitBus, and only bus index 0 is accepted. srxlParsePacket verifies a packet
 * and passes it to the parser for its type, which may reply before it returns. A valid packet
 * restarts the quiet timer that srxlRun advances. Device and bus are single globals without a
 * lock, so calls must not overlap.
 */
#include "platform/srxl2/srxl2.hpp"

#include <cstring>

namespace {

constexpr uint32_t LINK_TIMEOUT_MS = 50;
constexpr uint8_t BIND_REQUEST_ENTER = 0xEB;
constexpr uint8_t BROADCAST_ID = 0xFF;
constexpr uint8_t HANDSHAKE_BYTES = 14; // 3 header + 9 + 2 CRC

struct Device {
    uint8_t id;
    uint8_t priority;
    uint8_t info;
    uint32_t unique_id;
};

// quiet_ms counts the time since the last valid packet or the last timeout. master_id stays 0
// until a handshake names a master, while connected can also be set by channel data alone.
struct Bus {
    bool initialised;
    uint8_t uart;
    uint8_t baud_supported;
    bool connected;
    uint8_t master_id;
    uint32_t quiet_ms;
    SrxlChannelData channels;
    SrxlChannelData failsafe;
};

Device g_device;
bool g_device_ok = false;
Bus g_bus;

// Bitwise CRC-16 with polynomial 0x1021, start value 0 and the highest bit first. A single byte
// 0x01 shifts up to 0x8000 in seven steps, and the eighth yields 0x1021.
uint16_t crc16(const uint8_t *data, uint8_t len)
{
    uint16_t crc = 0;
    for (uint8_t i = 0; i < len; i++) {
        crc = uint16_t(crc ^ uint16_t(data[i]) << 8);
        for (uint8_t b = 0; b < 8; b++) {
            crc = (crc & 0x8000) != 0 ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
        }
    }
    return crc;
}

// Payload fields go out lowest byte first, the opposite of the CRC at the end of a packet.
void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t get_u32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t get_u16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// Finishes a packet in buf of total length len (header and CRC included)
// and sends it.
void send_packet(uint8_t *buf, uint8_t type, uint8_t len)
{
    buf[0] = SRXL_START;
    buf[1] = type;
    buf[2] = len;
    // The sum covers the header too, so the three header bytes must be in place first; its own two
    // bytes are left out.
    const uint16_t crc = crc16(buf, uint8_t(len - 2));
    buf[len - 2] = uint8_t(crc >> 8);
    buf[len - 1] = uint8_t(crc);
    srxlSendOnUart(g_bus.uart, buf, len);
}

void send_handshake(uint8_t dest_id)
{
    uint8_t buf[HANDSHAKE_BYTES];
    // The payload starts at byte 3, because send_packet fills bytes 0 to 2 and the last two.
    buf[3] = g_device.id;
    buf[4] = dest_id;
    buf[5] = g_device.priority;
    buf[6] = g_bus.baud_supported;
    buf[7] = g_device.info;
    put_u32(&buf[8], g_device.unique_id);
    send_packet(buf, SRXL_HANDSHAKE_ID, HANDSHAKE_BYTES);
}

void send_telemetry()
{
    uint8_t buf[3 + 1 + SRXL_TELEM_PAYLOAD + 2];
    buf[3] = g_bus.master_id;
    // Cleared first, so whatever srxlFillTelemetry leaves unwritten goes out as 0 and not as stale
    // stack bytes.
    memset(&buf[4], 0, SRXL_TELEM_PAYLOAD);
    srxlFillTelemetry(&buf[4]);
    send_packet(buf, SRXL_TELEM_ID, sizeof(buf));
}

void parse_handshake(const uint8_t *p, uint8_t len)
{
    if (len < HANDSHAKE_BYTES) {
        return;
    }
    const uint8_t src = p[3];
    const uint8_t dest = p[4];
    const uint8_t baud_code = p[6];
    // A handshake between the master and some other device matches neither branch and changes
    // nothing here.
    if (dest == g_device.id) {
        // A master polling for devices: answer with ours.
        g_bus.master_id = src;
        send_handshake(src);
    } else if (dest == BROADCAST_ID) {
        // The master's closing handshake sets the bus rate for everyone.
        g_bus.master_id = src;
        g_bus.connected = true;
        // The fast rate needs bit 0 from both sides; if either lacks it, the bus runs at 115200.
        const bool fast = (baud_code & 1) != 0 && (g_bus.baud_supported & 1) != 0;
        srxlChangeBaudRate(g_bus.uart, fast ? 400000 : 115200);
    }
}

bool parse_channels(const uint8_t *p, uint8_t len, bool failsafe)
{
    // command, reply id, rssi, frame losses (2), mask (4)
    if (len < 3 + 9 + 2) {
        return false;
    }
    const uint8_t reply_id = p[4];
    SrxlChannelData &d = failsafe ? g_bus.failsafe : g_bus.channels;
    d.rssi = int8_t(p[5]);
    d.frame_losses = get_u16(&p[6]);
    const uint32_t mask = get_u32(&p[8]);
    uint8_t at = 12;
    uint32_t set = 0;
    // Values are packed without gaps in channel order. A mask of 0x05 puts channel 0 at bytes
    // 12-13 and channel 2 at bytes 14-15, for a packet of 18 bytes. Channels outside the mask keep
    // their earlier value, so readers need d.mask to tell which ones are new.
    for (uint8_t ch = 0; ch < SRXL_MAX_CHANNELS; ch++) {
        if ((mask & (1UL << ch)) == 0) {
            continue;
        }
        // The last two bytes are the CRC, so a value must end before them. A 16-byte packet has
        // room for one value; a mask asking for two ends here, without the callback.
        if (at + 2 > len - 2) {
            return false;
        }
        d.values[ch] = get_u16(&p[at]);
        at = uint8_t(at + 2);
        set |= 1UL << ch;
    }
    d.mask = set;
    g_bus.connected = true;
    srxlReceivedChannelData(&d, failsafe);
    // Telemetry is sent only when the master names this device, and after the channel callback has
    // returned.
    if (reply_id == g_device.id && reply_id != 0) {
        send_telemetry();
    }
    return true;
}

void parse_vtx(const uint8_t *p, uint8_t len)
{
    // command, reply id, band, channel, pit, power, power in mW (2), region
    if (len < 3 + 9 + 2) {
        return;
    }
    // Byte 4, the reply id, is not read, so VTX data does not trigger telemetry. The region in
    // byte 11 is the last payload byte of the 14-byte minimum.
    SrxlVtxData v;
    v.band = p[5];
    v.channel = p[6];
    v.pit = p[7];
    v.power = p[8];
    v.power_mw = get_u16(&p[9]);
    v.region = p[11];
    srxlOnVtx(&v);
}

void parse_bind(const uint8_t *p, uint8_t len)
{
    // request, device id, type, options, GUID (8), unique id (4)
    if (len < 3 + 16 + 2) {
        return;
    }
    // Bind packets for other devices are ignored. In an accepted one the GUID in bytes 7 to 14 is
    // skipped, and the unique id is taken from byte 15.
    const uint8_t device = p[4];
    if (device != g_device.id && device != BROADCAST_ID) {
        return;
    }
    (void)srxlOnBind(p[5], get_u32(&p[15]));
}

} // namespace

bool srxlInitDevice(uint8_t device_id, uint8_t priority, uint8_t info, uint32_t unique_id)
{
    // The upper half of the id must not be zero: 0x0F is refused, 0x10 accepted.
    if ((device_id >> 4) == 0) {
        return false;
    }
    g_device = Device{device_id, priority, info, unique_id};
    g_device_ok = true;
    return true;
}

bool srxlInitBus(uint8_t bus_index, uint8_t uart, uint8_t baud_supported)
{
    if (bus_index != 0 || !g_device_ok) {
        return false;
    }
    // Starting again forgets the link, the master and all channel data.
    g_bus = Bus{};
    g_bus.initialised = true;
    g_bus.uart = uart;
    g_bus.baud_supported = baud_supported;
    return true;
}

bool srxlIsConnected(uint8_t bus_index)
{
    return bus_index == 0 && g_bus.initialised && g_bus.connected;
}

bool srxlParsePacket(uint8_t bus_index, const uint8_t *packet, uint8_t length)
{
    // The order matters: the pointer and the length are tested before any byte is read. Five bytes
    // is the smallest packet, header plus CRC. Since byte 2 must equal length, the caller has to
    // pass exactly one whole packet.
    if (bus_index != 0 || !g_bus.initialised || packet == nullptr || length < 5 ||
        length > SRXL_MAX_PACKET || packet[0] != SRXL_START || packet[2] != length) {
        return false;
    }
    if (crc16(packet, uint8_t(length - 2)) !=
        (uint16_t(packet[length - 2]) << 8 | packet[length - 1])) {
        return false;
    }
    // Done only after the CRC matched, so line noise cannot keep the link alive; a valid packet of
    // an unhandled type still can.
    g_bus.quiet_ms = 0;
    // True is returned only for channel data that was read completely. Handshake, VTX and bind
    // packets give false even when they were acted on, so false does not mean a bad packet.
    switch (packet[1]) {
    case SRXL_HANDSHAKE_ID:
        parse_handshake(packet, length);
        return false;
    case SRXL_CTRL_ID:
        if (length < 4) {
            return false;
        }
        if (packet[3] == SRXL_CTRL_CMD_CHANNEL || packet[3] == SRXL_CTRL_CMD_CHANNEL_FS) {
            return parse_channels(packet, length, packet[3] == SRXL_CTRL_CMD_CHANNEL_FS);
        }
        if (packet[3] == SRXL_CTRL_CMD_VTX) {
            parse_vtx(packet, length);
        }
        return false;
    case SRXL_BIND_ID:
        parse_bind(packet, length);
        return false;
    default:
        return false;
    }
}

void srxlRun(uint8_t bus_index, int16_t elapsed_ms)
{
    if (bus_index != 0 || !g_bus.initialised || elapsed_ms <= 0) {
        return;
    }
    g_bus.quiet_ms += uint32_t(elapsed_ms);
    // With calls 20 ms apart the count goes 20, 40, 60, and the third call times out. Restarting
    // from 0 spaces out the handshakes during a long silence, where otherwise every call would
    // send one.
    if (g_bus.quiet_ms >= LINK_TIMEOUT_MS) {
        g_bus.connected = false;
        g_bus.quiet_ms = 0;
        // An unconnected device announces itself to any master.
        send_handshake(0);
    }
}

bool srxlEnterBind(uint8_t bind_type, bool broadcast)
{
    // A directed request needs a live link; a broadcast one needs only an initialised bus.
    if (!g_bus.initialised || (!g_bus.connected && !broadcast)) {
        return false;
    }
    uint8_t buf[3 + 16 + 2];
    buf[3] = BIND_REQUEST_ENTER;
    buf[4] = broadcast ? BROADCAST_ID : g_bus.master_id;
    buf[5] = bind_type;
    buf[6] = 0;
    memset(&buf[7], 0, 8);
    put_u32(&buf[15], g_device.unique_id);
    send_packet(buf, SRXL_BIND_ID, sizeof(buf));
    return true;
}
