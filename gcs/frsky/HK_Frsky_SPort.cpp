/*
 * Answers SPort polls: send() scans the received bytes for a start byte followed by a sensor id,
 * and answer() replies to a known id with at most one frame. Ids with several values rotate
 * through them with a counter, one value per poll. Position and altitude are computed ahead, in
 * steps where nothing has been received, after answer() has flagged that the previous values have
 * gone out. The static helpers pack numbers, coordinates and frames and touch no object state.
 */
#include "gcs/frsky/HK_Frsky_SPort.hpp"

#include <cmath>
#include <cstdlib>

namespace {
// Application ids.
constexpr uint16_t ALT_ID = 0x010F;
constexpr uint16_t VARIO_ID = 0x011F;
constexpr uint16_t FUEL_ID = 0x060F;
constexpr uint16_t VFAS_ID = 0x021F;
constexpr uint16_t CURR_ID = 0x020F;
constexpr uint16_t GPS_LONG_LATI_ID = 0x0800;
constexpr uint16_t GPS_SPEED_ID = 0x083F;
constexpr uint16_t GPS_ALT_ID = 0x082F;
constexpr uint16_t GPS_COURS_ID = 0x084F;
constexpr uint16_t T2_ID = 0x041F; // satellites x 10 + fix
constexpr uint16_t T1_ID = 0x040F; // mode number
constexpr uint16_t RPM1_ID = 0x050E;
constexpr uint16_t RPM2_ID = 0x050F;

// Bounds the bytes handled in one send(), so a flooded port cannot hold the thread.
constexpr uint16_t RX_PER_STEP = 1024;

uint32_t round_u32(float v)
{
    // Written as a negation so that NaN gives 0 along with negative values.
    if (!(v > 0.0f)) {
        return 0;
    }
    // 4294967040 is the largest float below 2^32; from there on the result is pinned to it, as a
    // larger value would not fit the conversion.
    return v >= 4294967040.0f ? 0xFFFFFF00u : uint32_t(lroundf(v));
}
} // namespace

// Puts three parity bits above the 5-bit physical id. Id 2 has only bit 1 set, so only b5 is 1 and
// the result is 0x22; id 3 gives 0x83, id 6 gives 0xC6. These are the values answer() switches on.
uint8_t HK_Frsky_SPort::calc_sensor_id(uint8_t physical_id)
{
    const uint8_t id = physical_id & 0x1F;
    const auto bit = [id](unsigned i) { return uint8_t((id >> i) & 1u); };
    const uint8_t b5 = bit(0) ^ bit(1) ^ bit(2);
    const uint8_t b6 = bit(2) ^ bit(3) ^ bit(4);
    const uint8_t b7 = bit(0) ^ bit(2) ^ bit(4);
    return uint8_t(id | b5 << 5 | b6 << 6 | b7 << 7);
}

// Packs a number as a few significant digits, a power of ten in the lowest bits (one bit for power
// 1, two for power 2) and a sign bit on top. With digits 3 and power 2, 12345 becomes 123 with
// exponent 2: 123 << 2 | 2 = 494. Combinations not listed below give 0.
uint16_t HK_Frsky_SPort::prep_number(int32_t number, uint8_t digits, uint8_t power)
{
    const uint32_t a = uint32_t(labs(long(number)));
    const bool negative = number < 0;
    const auto r10 = [](uint32_t v, uint32_t div) {
        return uint32_t(lroundf(float(v) / float(div)));
    };
    uint32_t res = 0;
    if (digits == 2 && power == 0) {
        // Negative magnitudes stop at 63 because bit 6 is their sign; positive ones may use all
        // seven bits.
        res = a > (negative ? 63u : 127u) ? (negative ? 63u : 127u) : a;
        if (negative) {
            res |= 1u << 6;
        }
    } else if (digits == 2 && power == 1) {
        if (a < 100) {
            res = a << 1;
        } else if (a <= 1269) {
            // The low bit says that the digits are to be multiplied by 10: 1234 is stored as 123
            // << 1 | 1 = 247.
            res = r10(a, 10) << 1 | 1u;
        } else {
            // Too large to express: all digit and exponent bits are set, which stands for 127 x
            // 10.
            res = 0xFF;
        }
        if (negative) {
            res |= 1u << 8;
        }
    } else if (digits == 2 && power == 2) {
        if (a < 100) {
            res = a << 2;
        } else if (a < 1000) {
            res = r10(a, 10) << 2 | 1u;
        } else if (a < 10000) {
            res = r10(a, 100) << 2 | 2u;
        } else if (a <= 126999) {
            res = r10(a, 1000) << 2 | 3u;
        } else {
            res = 0x1FF;
        }
        if (negative) {
            res |= 1u << 9;
        }
    } else if (digits == 3 && power == 1) {
        if (a < 1000) {
            res = a << 1;
        } else if (a <= 10239) {
            res = r10(a, 10) << 1 | 1u;
        } else {
            res = 0x7FF;
        }
        if (negative) {
            res |= 1u << 11;
        }
    } else if (digits == 3 && power == 2) {
        if (a < 1000) {
            res = a << 2;
        } else if (a < 10000) {
            res = r10(a, 10) << 2 | 1u;
        } else if (a < 100000) {
            res = r10(a, 100) << 2 | 2u;
        } else if (a <= 1023999) {
            res = r10(a, 1000) << 2 | 3u;
        } else {
            res = 0xFFF;
        }
        if (negative) {
            res |= 1u << 12;
        }
    }
    return uint16_t(res);
}

// Sums with the carry folded back after each byte, then complements: 0x10 and 0xF5 make 0x105,
// folded to 0x06, sent as 0xF9. The MAVlite checksum folds the same way but is not complemented.
uint8_t HK_Frsky_SPort::checksum(const uint8_t *bytes, uint8_t n)
{
    uint16_t sum = 0;
    for (uint8_t i = 0; i < n; i++) {
        sum = uint16_t(sum + bytes[i]);
        sum = uint16_t((sum & 0xFF) + (sum >> 8));
    }
    return uint8_t(0xFF - sum);
}

// out must have room for 16 bytes, the case in which all eight raw bytes need an escape.
uint8_t HK_Frsky_SPort::encode_frame(uint8_t frame, uint16_t appid, uint32_t data, uint8_t *out)
{
    uint8_t raw[8] = {frame,
                      uint8_t(appid),
                      uint8_t(appid >> 8),
                      uint8_t(data),
                      uint8_t(data >> 8),
                      uint8_t(data >> 16),
                      uint8_t(data >> 24),
                      0};
    // Computed over the unescaped bytes, before stuffing; the checksum byte is then escaped like
    // the others.
    raw[7] = checksum(raw, 7);
    uint8_t n = 0;
    for (uint8_t b : raw) {
        if (b == START_STOP || b == BYTESTUFF) {
            out[n++] = BYTESTUFF;
            out[n++] = uint8_t(b ^ 0x20);
        } else {
            out[n++] = b;
        }
    }
    return n;
}

// Turns degrees x 1e7 into ten-thousandths of a minute, with bit 30 for south or west and bit 31
// for longitude. One degree: 10000000 / 100 * 6 = 600000, which is 60 minutes x 10000.
uint32_t HK_Frsky_SPort::calc_gps_latlng(int32_t value_e7, bool longitude)
{
    // Dividing first keeps the product in 32 bits: 180 degrees x 1e7 times 6 would overflow, while
    // this order gives 108000000, well below bit 30.
    uint32_t v = uint32_t(labs(long(value_e7))) / 100U * 6U;
    v &= 0x3FFFFFFFu;
    if (value_e7 < 0) {
        v |= 1u << 30;
    }
    if (longitude) {
        v |= 1u << 31;
    }
    return v;
}

void HK_Frsky_SPort::send_sport_frame(uint8_t frame, uint16_t appid, uint32_t data)
{
    uint8_t buf[MAX_FRAME_BYTES];
    const uint8_t n = encode_frame(frame, appid, data, buf);
    (void)_port->write(buf, n);
}

void HK_Frsky_SPort::send()
{
    // Returns before reading anything, so polls stay in the receive buffer until there is room to
    // write.
    if (_port->txspace() <= 18) {
        return;
    }
    uint32_t n = _port->available();
    // The calculations wait for a step without received bytes, so they do not delay the answer to
    // a poll.
    if (n == 0) {
        if (_alt_needs_calc) {
            calc_nav_alt();
            _alt_needs_calc = false;
        }
        if (_gps_needs_calc) {
            calc_gps_position();
            _gps_needs_calc = false;
        }
        return;
    }
    if (n > RX_PER_STEP) {
        n = RX_PER_STEP;
    }
    for (uint32_t i = 0; i < n; i++) {
        const int16_t c = _port->read();
        if (c < 0) {
            break;
        }
        // The flag is a member, so a start byte at the end of one call still pairs with the id
        // read first in the next.
        if (_after_start) {
            _after_start = false;
            answer(uint8_t(c));
        }
        // Set after the id has been handled, so a start byte in the id's place counts as a new
        // start.
        _after_start = c == START_STOP;
    }
}

void HK_Frsky_SPort::answer(uint8_t sensor_id)
{
    switch (sensor_id) {
    case 0x00: // altitude and vertical speed
        if (_vario_call == 0) {
            // Metres and centimetres are joined into centimetres: 12 and 34 give 1234. The int16_t
            // cast restores the sign of an altitude below zero before the scaling.
            send_sport_frame(
                FRAME_DATA, ALT_ID,
                uint32_t(int32_t(int16_t(alt_nav_meters())) * 100 + int32_t(alt_nav_cm())));
            _vario_call = 1;
        } else {
            send_sport_frame(FRAME_DATA, VARIO_ID, uint32_t(vario_cm_s()));
            _vario_call = 0;
            // A new altitude is requested only after both values of the pair have been sent;
            // send() computes it.
            _alt_needs_calc = true;
        }
        break;
    case 0x22: { // battery
        const HK_RCTelemetryState::Battery b = _state.battery();
        if (_fas_call == 0) {
            uint8_t pct = 0;
            (void)_state.battery_remaining_pct(pct);
            send_sport_frame(FRAME_DATA, FUEL_ID, pct);
        } else if (_fas_call == 1) {
            // Voltage goes in hundredths of a volt and current, below, in tenths of an ampere:
            // 12.6 V is sent as 1260, 15.2 A as 152.
            send_sport_frame(FRAME_DATA, VFAS_ID, round_u32(b.voltage_v * 100.0f));
        } else {
            send_sport_frame(FRAME_DATA, CURR_ID,
                             b.has_current ? round_u32(b.current_a * 10.0f) : 0);
        }
        _fas_call = uint8_t((_fas_call + 1) % 3);
        break;
    }
    case 0x83: { // GPS
        const HK_RCTelemetryState::Nav nav = _state.nav();
        const HK_RCTelemetryState::Gps g = _state.gps();
        // The first two of the five turns carry one coordinate each. Both use the same application
        // id, and bit 31 of the data tells longitude from latitude.
        if (_gps_call < 2) {
            const bool lon = !_lat_next;
            send_sport_frame(FRAME_DATA, GPS_LONG_LATI_ID,
                             calc_gps_latlng(lon ? g.lon_e7 : g.lat_e7, lon));
            _lat_next = !_lat_next;
        } else if (_gps_call == 2) {
            // The whole and hundredth parts are joined into thousandths: 12 and 34 give 12000 +
            // 340 = 12340.
            send_sport_frame(FRAME_DATA, GPS_SPEED_ID,
                             uint32_t(speed_in_meter()) * 1000U + speed_in_centimeter() * 10U);
        } else if (_gps_call == 3) {
            send_sport_frame(
                FRAME_DATA, GPS_ALT_ID,
                uint32_t(int32_t(int16_t(alt_gps_meters())) * 100 + int32_t(alt_gps_cm())));
        } else {
            send_sport_frame(FRAME_DATA, GPS_COURS_ID, uint32_t(nav.yaw_cd));
            // The last turn of the round asks for a new position, so the coordinates of one round
            // are not replaced halfway by this flag.
            _gps_needs_calc = true;
        }
        _gps_call = uint8_t((_gps_call + 1) % 5);
        break;
    }
    case 0xC6: { // satellites and fix, mode
        if (_various_call == 0) {
            const HK_RCTelemetryState::Gps g = _state.gps();
            // Twelve satellites with fix status 3 are sent as 123.
            send_sport_frame(FRAME_DATA, T2_ID, uint32_t(g.num_sats) * 10U + g.status);
        } else {
            send_sport_frame(FRAME_DATA, T1_ID, _state.mode_number());
        }
        _various_call = uint8_t((_various_call + 1) % 2);
        break;
    }
    case 0xE4: { // RPM
        const uint8_t count = _state.rpm_instances() > 2 ? 2 : _state.rpm_instances();
        // Leaves before the modulo below, which would divide by zero.
        if (count == 0) {
            break;
        }
        const uint8_t instance = uint8_t(_rpm_call % count);
        // The turn moves on before the reading is tried, so an instance that gives no value does
        // not hold up the other; its poll simply stays unanswered.
        _rpm_call = uint8_t((_rpm_call + 1) % count);
        float rpm = 0.0f;
        if (_state.rpm(instance, rpm)) {
            send_sport_frame(FRAME_DATA, instance == 0 ? RPM1_ID : RPM2_ID,
                             uint32_t(int32_t(lroundf(rpm))));
        }
        break;
    }
    default:
        break;
    }
}
