/*
 * Sends telemetry as framed id and value pairs in two groups, each with its own timer. The
 * backend's thread calls send() repeatedly, and a group goes out once its period has passed on the
 * state's clock. Each value passes through send_uint16() and encode_frame() to the port. The
 * groups call the inherited calc functions first, because the position and altitude accessors only
 * return what those left behind.
 */
#include "gcs/frsky/HK_Frsky_D.hpp"

#include <cmath>

namespace {
constexpr uint8_t START_STOP = 0x5E;
constexpr uint8_t BYTESTUFF = 0x5D;

// Data ids of the hub protocol.
constexpr uint8_t GPS_ALT_BP = 0x01;
constexpr uint8_t TEMP1 = 0x02; // carries the mode number
constexpr uint8_t FUEL = 0x04;
constexpr uint8_t TEMP2 = 0x05; // carries satellites x 10 + fix
constexpr uint8_t GPS_ALT_AP = 0x09;
constexpr uint8_t BARO_ALT_BP = 0x10;
constexpr uint8_t GPS_SPEED_BP = 0x11;
constexpr uint8_t GPS_LONG_BP = 0x12;
constexpr uint8_t GPS_LAT_BP = 0x13;
constexpr uint8_t GPS_COURS_BP = 0x14;
constexpr uint8_t GPS_SPEED_AP = 0x19;
constexpr uint8_t GPS_LONG_AP = 0x1A;
constexpr uint8_t GPS_LAT_AP = 0x1B;
constexpr uint8_t BARO_ALT_AP = 0x21;
constexpr uint8_t GPS_LONG_EW = 0x22;
constexpr uint8_t GPS_LAT_NS = 0x23;
constexpr uint8_t CURRENT = 0x28;
constexpr uint8_t VFAS = 0x39;

uint16_t round_u16(float v)
{
    // Written as a negation so that NaN gives 0, like negative values.
    if (!(v > 0.0f)) {
        return 0;
    }
    return v >= 65535.0f ? 65535 : uint16_t(lroundf(v));
}
} // namespace

uint8_t HK_Frsky_D::encode_frame(uint8_t id, uint16_t value, uint8_t *out)
{
    uint8_t n = 0;
    out[n++] = START_STOP;
    // The low byte goes first. Id 0x10 with value 0x015E is sent as 5E 10 5D 3E 01.
    const uint8_t body[3] = {id, uint8_t(value), uint8_t(value >> 8)};
    for (uint8_t b : body) {
        // The start marker must not appear inside a frame, so it is replaced by an escape pair.
        // The escape byte needs the same treatment to stay unambiguous.
        if (b == START_STOP) {
            out[n++] = BYTESTUFF;
            out[n++] = 0x3E;
        } else if (b == BYTESTUFF) {
            out[n++] = BYTESTUFF;
            out[n++] = 0x3D;
        } else {
            out[n++] = b;
        }
    }
    return n;
}

void HK_Frsky_D::send_uint16(uint8_t id, uint16_t value)
{
    // Worst case: one start byte plus three body bytes, each stuffed to two.
    uint8_t buf[7];
    const uint8_t n = encode_frame(id, value, buf);
    (void)_port->write(buf, n);
}

void HK_Frsky_D::send()
{
    const uint32_t now_ms = _state.millis();
    // Unsigned subtraction stays right when the clock wraps: 50 minus 4294967246 gives 100.
    if (now_ms - _last_200ms_frame >= FAST_PERIOD_MS) {
        _last_200ms_frame = now_ms;
        send_fast_group();
    }
    if (now_ms - _last_1000ms_frame >= SLOW_PERIOD_MS) {
        _last_1000ms_frame = now_ms;
        send_slow_group();
    }
}

void HK_Frsky_D::send_fast_group()
{
    const HK_RCTelemetryState::Gps g = _state.gps();
    const HK_RCTelemetryState::Battery b = _state.battery();
    // Zero is what goes out if no percentage is filled in.
    uint8_t pct = 0;
    (void)_state.battery_remaining_pct(pct);
    calc_nav_alt();
    // 12 satellites with status 3 are sent as 123.
    send_uint16(TEMP2, uint16_t(g.num_sats * 10 + g.status));
    send_uint16(TEMP1, _state.mode_number());
    send_uint16(FUEL, pct);
    // Voltage and current go out in tenths, so 12.6 V is 126.
    send_uint16(VFAS, round_u16(b.voltage_v * 10.0f));
    send_uint16(CURRENT, b.has_current ? round_u16(b.current_a * 10.0f) : 0);
    send_uint16(BARO_ALT_BP, alt_nav_meters());
    send_uint16(BARO_ALT_AP, alt_nav_cm());
}

void HK_Frsky_D::send_slow_group()
{
    calc_gps_position();
    send_uint16(GPS_COURS_BP, yaw_deg());
    // Heading has already been sent and does not depend on the fix; the position values below do.
    if (_state.gps().status < 3) {
        return;
    }
    send_uint16(GPS_LAT_BP, latdddmm());
    send_uint16(GPS_LAT_AP, latmmmm());
    send_uint16(GPS_LAT_NS, uint16_t(lat_ns()));
    send_uint16(GPS_LONG_BP, londddmm());
    send_uint16(GPS_LONG_AP, lonmmmm());
    send_uint16(GPS_LONG_EW, uint16_t(lon_ew()));
    send_uint16(GPS_SPEED_BP, uint16_t(speed_in_meter()));
    send_uint16(GPS_SPEED_AP, speed_in_centimeter());
    send_uint16(GPS_ALT_BP, alt_gps_meters());
    send_uint16(GPS_ALT_AP, alt_gps_cm());
}
