// GhostTelemetryReader: what a GHST receiver makes of a flight
// controller's reply: the frame checked (address 0x89, length 12, CRC-8/
// DVB-S2 over type and payload) and its 10-byte little-endian payload
// decoded by type, as a transmitter shows it:
//   0x23 battery: voltage V, current A, consumed mAh (each /100), board V /10
//   0x25 position: latitude, longitude (1e-7 degree), altitude m + 1000
//   0x26 velocity: ground speed (km/h /100 as sent), course (/100 degree),
//        satellites, home distance (m /10), home bearing (cd /10), fix flag
//   0x27 attitude: heading degrees, barometric altitude m, vertical speed,
//        flags
// Pure functions; the same bytes always decode the same.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct GhostTelemetryFrame {
    bool valid = false;
    const char *error = "";
    uint8_t type = 0;
    // 0x23
    double voltage_v = 0, current_a = 0, consumed_mah = 0, board_v = 0;
    // 0x25
    int32_t lat_e7 = 0, lon_e7 = 0;
    int alt_field = 0; // altitude m + 1000
    // 0x26
    unsigned speed_field = 0, course_cdeg = 0, sats = 0, home_dist_10m = 0, home_bearing_10cd = 0,
             fix_flag = 0;
    // 0x27
    int heading_deg = 0, baro_alt_m = 0, vspeed = 0, flags = 0;
};

GhostTelemetryFrame decode_ghost_reply(const std::vector<uint8_t> &bytes);

} // namespace sim
