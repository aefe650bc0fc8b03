/*
 * Checks a 14-byte reply step by step and decodes its payload into the fields of its type. The
 * size test comes first because it keeps the later indexing in range. A failed check returns early
 * with valid false and error naming the check; valid is set only after a known type has been
 * decoded.
 */
#include "sim/devices/rc/GhostTelemetryReader.hpp"

#include "sim/devices/rc/RcEncoder.hpp"

namespace sim {

namespace {

unsigned u16(const uint8_t *p)
{
    return unsigned(p[0]) | unsigned(p[1]) << 8;
}

int s16(const uint8_t *p)
{
    // Narrowing to 16 bits first gives the sign: 0xFF 0xFF becomes -1, not 65535.
    return int(int16_t(uint16_t(u16(p))));
}

int32_t s32(const uint8_t *p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}

} // namespace

GhostTelemetryFrame decode_ghost_reply(const std::vector<uint8_t> &b)
{
    GhostTelemetryFrame f;
    if (b.size() != 14) {
        f.error = "not 14 bytes";
        return f;
    }
    if (b[0] != 0x89) {
        f.error = "address";
        return f;
    }
    // The length counts the type, ten payload bytes and the CRC.
    if (b[1] != 12) {
        f.error = "length";
        return f;
    }
    if (RcEncoder::crc8_dvb_s2(&b[2], 11) != b[13]) {
        f.error = "crc";
        return f;
    }
    f.type = b[2];
    const uint8_t *p = &b[3];
    switch (f.type) {
    case 0x23:
        // A raw 1680 reads as 16.80 V.
        f.voltage_v = u16(p) / 100.0;
        f.current_a = u16(p + 2) / 100.0;
        f.consumed_mah = u16(p + 4) / 100.0;
        f.board_v = p[6] / 10.0;
        break;
    case 0x25:
        f.lat_e7 = s32(p);
        f.lon_e7 = s32(p + 4);
        f.alt_field = s16(p + 8);
        break;
    case 0x26:
        f.speed_field = u16(p);
        f.course_cdeg = u16(p + 2);
        f.sats = p[4];
        f.home_dist_10m = u16(p + 5);
        f.home_bearing_10cd = u16(p + 7);
        f.fix_flag = p[9];
        break;
    case 0x27:
        f.heading_deg = s16(p);
        f.baro_alt_m = s16(p + 2);
        f.vspeed = s16(p + 4);
        f.flags = p[9];
        break;
    default:
        f.error = "type";
        return f;
    }
    f.valid = true;
    return f;
}

} // namespace sim
