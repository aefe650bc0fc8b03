// FportTelemetryReader: the receiver's side of an FPort or FPort2 reply,
// written from the frame formats apart from the firmware's encoder. FPort:
// an optional 0xFF pad, then 0x08, 0x81, the packet's frame byte,
// application id and data (little-endian), and 0xFF minus the 8-bit sum
// with end-around carry of those 9 bytes; 0x7E and 0x7D go as 0x7D and the
// byte XOR 0x20. FPort2: 0x08, 0x1B, the same 7 bytes and the checksum
// over the 8 bytes after the length, unstuffed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

struct FportReply {
    bool valid = false;
    const char *error = ""; // why a reply is not valid
    bool padded = false;    // FPort: a 0xFF before the frame
    uint8_t frame = 0;      // packet frame byte (0x10 data, 0x32 MAVlite)
    uint16_t appid = 0;
    uint32_t data = 0;
};

FportReply decode_fport_reply(const std::vector<uint8_t> &bytes, bool fport2);

} // namespace sim
