/*
 * Builds the byte frames and pulse trains that a simulated RC receiver puts on the board's input.
 * frame() picks a builder by protocol kind; the builder turns channel widths in µs into codes,
 * packs them and adds any checksum once the bytes it covers are in place. Where a protocol takes
 * turns, seq chooses the channels or the packet. The spoil and overlong functions damage a
 * finished frame by the layout table and leave its checksum as it was. No state is kept between
 * calls, so the caller must count seq up.
 */
#include "sim/devices/rc/RcEncoder.hpp"

#include <cmath>
#include <cstdlib>

namespace sim {

namespace {

// Smallest raw code whose decoded value (offset + raw * num / den,
// truncated) reaches us: the code a receiver sends for that stick.
uint16_t raw_for(uint16_t us, double offset_us, double us_per_count, uint16_t max_raw)
{
    // For SBUS, 1500 gives (1500 - 875) / 0.625 = 1000, and 1501 gives 1001.6, so 1002, which
    // decodes to 1501.25 and truncates to 1501. The 1e-9 keeps an exact quotient from being lifted
    // a code by rounding error. Widths outside the range are clamped to 0 or max_raw.
    const double raw = std::ceil((double(us) - offset_us) / us_per_count - 1e-9);
    return uint16_t(raw < 0 ? 0 : (raw > max_raw ? max_raw : raw));
}

void put11(std::vector<uint8_t> &out, const uint16_t raw[16])
{
    // 16 x 11 bits fill exactly 22 bytes. The bytes are appended as zeros because the loop only
    // sets bits.
    const size_t base = out.size();
    out.resize(base + 22, 0);
    for (unsigned ch = 0; ch < 16; ch++) {
        for (unsigned bit = 0; bit < 11; bit++) {
            if ((raw[ch] >> bit) & 1u) {
                // Lowest bit first, with no gap between channels: the second channel starts at bit
                // 11, which is byte 1, bit 3.
                const unsigned pos = ch * 11 + bit;
                out[base + pos / 8] = uint8_t(out[base + pos / 8] | (1u << (pos % 8)));
            }
        }
    }
}

uint16_t crc16_ccitt_xmodem(const std::vector<uint8_t> &d)
{
    uint16_t crc = 0;
    for (uint8_t b : d) {
        // Polynomial 0x1021 from a start value of 0, highest bit first. It runs over the whole
        // vector, so it must be taken before the CRC itself is appended.
        crc = uint16_t(crc ^ (b << 8));
        for (int i = 0; i < 8; i++) {
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        }
    }
    return crc;
}

uint8_t crc8_d5(const uint8_t *d, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        // Polynomial 0xD5 from 0, highest bit first. CRSF and GHST callers pass &f[2], since their
        // CRC leaves out the address and length bytes.
        crc ^= d[i];
        for (int k = 0; k < 8; k++) {
            crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0xD5) : uint8_t(crc << 1);
        }
    }
    return crc;
}

std::vector<uint8_t> sbus(const uint16_t us[16], bool failsafe, bool bad_crc)
{
    // 0x0F, 16 x 11 bits, flags (bit 3 failsafe), end byte. SBUS has no
    // checksum: a spoiled frame gets a wrong start byte.
    uint16_t raw[16];
    for (int i = 0; i < 16; i++) {
        raw[i] = raw_for(us[i], 875.0, 0.625, 2047);
    }
    std::vector<uint8_t> f{uint8_t(bad_crc ? 0x0E : 0x0F)};
    put11(f, raw);
    f.push_back(failsafe ? 0x08 : 0x00);
    f.push_back(0x00);
    return f;
}

std::vector<uint8_t> ibus(const uint16_t us[16], bool failsafe, bool bad_crc)
{
    std::vector<uint8_t> f{0x20, 0x40};
    // Two bytes for each of 14 channels, low byte first; channels 15 and 16 are not sent. Masking
    // to 12 bits keeps the top nibble free for the failsafe mark.
    for (int i = 0; i < 14; i++) {
        f.push_back(uint8_t(us[i] & 0xFF));
        f.push_back(uint8_t((us[i] >> 8) & 0x0F));
    }
    if (failsafe) {
        // The mark sits above channel 1's 12 bits, in its high byte, and must go in before the sum
        // is taken.
        f[3] = uint8_t(f[3] | 0x10);
    }
    unsigned sum = 0;
    for (uint8_t b : f) {
        sum += b;
    }
    // The check is 0xFFFF minus the plain byte sum, sent low byte first. Adding 1 is enough to
    // spoil it.
    const uint16_t check = uint16_t(0xFFFF - sum + (bad_crc ? 1 : 0));
    f.push_back(uint8_t(check));
    f.push_back(uint8_t(check >> 8));
    return f;
}

std::vector<uint8_t> sumd(const uint16_t us[16], bool failsafe, bool bad_crc)
{
    std::vector<uint8_t> f{0xA8, uint8_t(failsafe ? 0x81 : 0x01), 16};
    // SUMD sends throttle first: our channel 3.
    const int order[16] = {2, 0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; i++) {
        // SUMD counts eighths of a µs: 1500 becomes 12000, sent as 0x2E 0xE0.
        const uint16_t v = uint16_t(us[order[i]] * 8);
        f.push_back(uint8_t(v >> 8));
        f.push_back(uint8_t(v));
    }
    const uint16_t crc = uint16_t(crc16_ccitt_xmodem(f) ^ (bad_crc ? 1 : 0));
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    return f;
}

std::vector<uint8_t> crsf(const uint16_t us[16], bool bad_crc)
{
    uint16_t raw[16];
    for (int i = 0; i < 16; i++) {
        raw[i] = raw_for(us[i], 880.0, 0.625, 2047);
    }
    // The 24 counts the type, the 22 channel bytes and the CRC, so the frame is 26 bytes long.
    std::vector<uint8_t> f{0xC8, 24, 0x16};
    put11(f, raw);
    f.push_back(uint8_t(crc8_d5(&f[2], f.size() - 2) ^ (bad_crc ? 1 : 0)));
    return f;
}

// The code in lo..hi whose value by the protocol's rule to_us is nearest
// us (the lowest such code on a tie).
template <typename F> uint16_t nearest(uint16_t us, int lo, int hi, F to_us)
{
    // Trying each code through the decoding rule itself avoids inverting its integer rounding.
    // With the 11-bit DSM rule, 1023, 1024 and 1025 all decode to 1500, and the strict comparison
    // keeps 1023.
    int best = lo;
    int best_err = 1 << 30;
    for (int c = lo; c <= hi; c++) {
        const int err = std::abs(to_us(c) - int(us));
        if (err < best_err) {
            best = c;
            best_err = err;
        }
    }
    return uint16_t(best);
}

uint8_t frsky_sum(const uint8_t *d, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++) {
        sum += d[i];
        // Folding the carry at each step keeps the sum within 8 bits. Bytes 0x08, 0x01 and 0x10
        // add up to 0x19, so the result is 0xE6.
        sum = (sum & 0xFF) + (sum >> 8);
    }
    return uint8_t(0xFF - sum);
}

void put_be16(std::vector<uint8_t> &f, uint16_t v)
{
    f.push_back(uint8_t(v >> 8));
    f.push_back(uint8_t(v));
}

// DSM: seven big-endian words of channel id and value; ids 0, 1, 2 carry
// our channels 3, 1, 2 (throttle first). 11-bit receivers send channels
// 1..7 in even frames and 8..12 in odd ones; 10-bit receivers carry seven
// channels, the same in every frame.
std::vector<uint8_t> dsm(const uint16_t us[16], bool ten_bit, uint32_t seq)
{
    const uint8_t our_of_id[12] = {2, 0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    std::vector<uint8_t> f{0x00, uint8_t(ten_bit ? 0x01 : 0xB2)};
    // Only the 11-bit form alternates; the 10-bit form ignores seq and sends ids 0 to 6 each time.
    const bool second = !ten_bit && (seq & 1) != 0;
    const unsigned first = second ? 7 : 0;
    const unsigned count = second ? 5 : 7;
    for (unsigned k = 0; k < 7; k++) {
        if (k >= count) {
            // Odd frames carry five channels, and two filler words keep the frame at 16 bytes.
            put_be16(f, 0xFFFF);
            continue;
        }
        const unsigned id = first + k;
        const uint16_t target = us[our_of_id[id]];
        uint16_t word;
        if (ten_bit) {
            const uint16_t v =
                nearest(target, 0, 1023, [](int c) { return (c * 2 - 1024) * 1000 / 1700 + 1500; });
            word = uint16_t(id << 10 | v);
        } else {
            const uint16_t v =
                nearest(target, 0, 2047, [](int c) { return (c - 1024) * 1000 / 1700 + 1500; });
            // The id sits above the 11-bit value: id 7 with 1023 gives 0x3BFF. The 10-bit form
            // shifts by 10 instead.
            word = uint16_t(id << 11 | v);
        }
        put_be16(f, word);
    }
    return f;
}

void append_crc16(std::vector<uint8_t> &f, bool bad)
{
    // Covers everything already in f, the header included, so this has to be the last step of a
    // frame.
    const uint16_t crc = uint16_t(crc16_ccitt_xmodem(f) ^ (bad ? 1 : 0));
    put_be16(f, crc);
}

std::vector<uint8_t> srxl12(const uint16_t us[16], bool v2, bool bad)
{
    std::vector<uint8_t> f{uint8_t(v2 ? 0xA2 : 0xA1)};
    const unsigned n = v2 ? 16 : 12;
    for (unsigned i = 0; i < n; i++) {
        // 1500 gives 2048, since 2048 * 1400 >> 12 is 700. The codes reach from 800 to 2199, and a
        // width beyond that takes the end code.
        put_be16(f, nearest(us[i], 0, 4095, [](int c) { return ((c * 1400) >> 12) + 800; }));
    }
    append_crc16(f, bad);
    return f;
}

// SRXL v5: seven tagged 11-bit words, channels 1..7 and 8..12 in turn;
// byte 1 bit 1 set while the link holds.
std::vector<uint8_t> srxl5(const uint16_t us[16], bool failsafe, bool bad, uint32_t seq)
{
    std::vector<uint8_t> f{0xA5, uint8_t(failsafe ? 0x00 : 0x02)};
    // Even frames carry channels 1 to 7. Odd ones carry 8 to 12 and two skipped words, so both are
    // 18 bytes long.
    const unsigned first = (seq & 1) ? 7 : 0;
    const unsigned count = (seq & 1) ? 5 : 7;
    for (unsigned k = 0; k < 7; k++) {
        if (k >= count) {
            put_be16(f, 0x8000); // skipped word
            continue;
        }
        const unsigned c = first + k;
        const uint16_t raw =
            nearest(us[c], 0, 2047, [](int v) { return (v - 1024) * 500 / 876 + 1500; });
        put_be16(f, uint16_t(c << 11 | raw));
    }
    append_crc16(f, bad);
    return f;
}

uint8_t crc8_07(const uint8_t *d, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= d[i];
        for (int k = 0; k < 8; k++) {
            crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
        }
    }
    return crc;
}

// ST24 type 0: length, type, time (2), RSSI, packet count, 12 channels as
// 12-bit pairs, CRC-8.
std::vector<uint8_t> st24(const uint16_t us[16], bool bad)
{
    std::vector<uint8_t> body{0, 0x00, 0x12, 0x34, 200, 1};
    for (unsigned i = 0; i < 12; i += 2) {
        // This is the decoding rule in single precision; nearest() searches it for the code to
        // send.
        const auto to_us = [](int c) { return int(float(c) * 0.244140625f + 0.5f) + 999; };
        const uint16_t a = nearest(us[i], 0, 4095, to_us);
        const uint16_t b = nearest(us[i + 1], 0, 4095, to_us);
        // Two 12-bit codes share three bytes, high bits first: 0x123 and 0x456 go as 0x12 0x34
        // 0x56.
        body.push_back(uint8_t(a >> 4));
        body.push_back(uint8_t((a & 15) << 4 | b >> 8));
        body.push_back(uint8_t(b));
    }
    // Set before the CRC is taken, because the CRC covers the length byte too. The size of 24
    // counts the length byte itself, which equals leaving it out and counting the CRC.
    body[0] = uint8_t(body.size()); // type and data plus the CRC byte
    std::vector<uint8_t> f{0x55, 0x55};
    for (uint8_t b : body) {
        f.push_back(b);
    }
    f.push_back(uint8_t(crc8_07(body.data(), body.size()) ^ (bad ? 1 : 0)));
    return f;
}

std::vector<uint8_t> fport(const uint16_t us[16], bool failsafe, bool bad)
{
    uint16_t raw[16];
    for (int i = 0; i < 16; i++) {
        raw[i] = raw_for(us[i], 875.0, 0.625, 2047);
    }
    // 0x19 is 25: the type byte, 22 channel bytes, flags and RSSI. Unlike FPort2, the checksum
    // below includes this length byte.
    std::vector<uint8_t> body{0x19, 0x00};
    put11(body, raw);
    body.push_back(failsafe ? 0x08 : 0x00);
    body.push_back(50); // RSSI
    body.push_back(uint8_t(frsky_sum(body.data(), body.size()) ^ (bad ? 1 : 0)));
    std::vector<uint8_t> f{0x7E};
    // Stuffing comes after the checksum and covers that byte too, so 0x7E can appear only as a
    // frame's start or end: inside, 0x7E goes as 0x7D 0x5E and 0x7D as 0x7D 0x5D.
    for (uint8_t b : body) {
        if (b == 0x7E || b == 0x7D) {
            f.push_back(0x7D);
            f.push_back(uint8_t(b ^ 0x20));
        } else {
            f.push_back(b);
        }
    }
    f.push_back(0x7E);
    return f;
}

std::vector<uint8_t> fport2(const uint16_t us[16], bool failsafe, bool bad)
{
    uint16_t raw[16];
    for (int i = 0; i < 16; i++) {
        raw[i] = raw_for(us[i], 875.0, 0.625, 2047);
    }
    // Here the length counts the 22 channel bytes, flags and RSSI, but not the 0xFF type. The
    // checksum starts at the type, and nothing is stuffed.
    std::vector<uint8_t> f{24, 0xFF};
    put11(f, raw);
    f.push_back(failsafe ? 0x08 : 0x00);
    f.push_back(50);
    f.push_back(uint8_t(frsky_sum(&f[1], f.size() - 1) ^ (bad ? 1 : 0)));
    return f;
}

// GHST: four 12-bit channels and four 8-bit auxiliary channels; types
// 0x10, 0x11, 0x12 in turn carry channels 5-8, 9-12, 13-16.
std::vector<uint8_t> ghst(const uint16_t us[16], bool bad, uint32_t seq)
{
    const uint8_t type = uint8_t(0x10 + seq % 3);
    uint16_t raw[4];
    for (int i = 0; i < 4; i++) {
        // 1500 gives 1983, the lowest code this rule decodes to 1500: 5 * 1983 >> 2 is 2478, less
        // 430 is 2048, a quarter of that is 512, and 988 makes 1500.
        raw[i] = nearest(us[i], 0, 4095, [](int c) { return (((5 * c) >> 2) - 430) / 4 + 988; });
    }
    // The 12-bit pairs go low bits first, so two codes of 0x7BF are sent as 0xBF 0xF7 0x7B. The
    // length 12 counts the type, six bytes of main channels, four auxiliary bytes and the CRC.
    std::vector<uint8_t> f{0x82,
                           12,
                           type,
                           uint8_t(raw[0]),
                           uint8_t((raw[0] >> 8) | (raw[1] & 15) << 4),
                           uint8_t(raw[1] >> 4),
                           uint8_t(raw[2]),
                           uint8_t((raw[2] >> 8) | (raw[3] & 15) << 4),
                           uint8_t(raw[3] >> 4)};
    // Channels 1 to 4 go in every frame, while an auxiliary channel comes once in three. Its step
    // is 5 µs: 1500 gives 124.
    const unsigned first_aux = 4 + 4 * (seq % 3);
    for (unsigned i = 0; i < 4; i++) {
        f.push_back(uint8_t(nearest(us[first_aux + i], 0, 255, [](int b) { return b * 5 + 880; })));
    }
    f.push_back(uint8_t(crc8_d5(&f[2], f.size() - 2) ^ (bad ? 1 : 0)));
    return f;
}

// SRXL2 as the bus master (a receiver, device 0x21): a handshake asking
// device 0x31 (the flight controller), then the closing broadcast
// handshake at 115200 baud (both again every 50 frames), then channel data (command 0, or 1 in
// failsafe) for sixteen channels, each fourth frame offering 0x31 a
// telemetry slot. Fields little-endian; CRC-16/XMODEM high byte first.
std::vector<uint8_t> srxl2_packet(uint8_t type, const std::vector<uint8_t> &payload, bool bad)
{
    // The length is that of the whole packet: three header bytes, the payload and two CRC bytes. A
    // handshake comes to 14 and a channel packet to 46.
    std::vector<uint8_t> f{0xA6, type, uint8_t(payload.size() + 5)};
    for (uint8_t b : payload) {
        f.push_back(b);
    }
    append_crc16(f, bad);
    return f;
}

std::vector<uint8_t> srxl2_bus(const uint16_t us[16], bool failsafe, bool bad, uint32_t seq)
{
    const uint8_t MASTER = 0x21;
    const uint8_t FC = 0x31;
    // The handshakes repeat every 50 frames, for a device that starts
    // listening late.
    if (seq % 50 == 0 || seq % 50 == 1) {
        const uint8_t dest = seq % 50 == 0 ? FC : 0xFF;
        return srxl2_packet(0x21, {MASTER, dest, 10, 0, 0, 0x44, 0x33, 0x22, 0x11}, bad);
    }
    // The last four bytes are the channel mask, low byte first. 0x0000FFFF announces 16 channels,
    // and must match the number of values that follow.
    std::vector<uint8_t> p{uint8_t(failsafe ? 1 : 0),
                           uint8_t(seq % 4 == 0 ? FC : 0),
                           90,
                           0,
                           0,
                           0xFF,
                           0xFF,
                           0x00,
                           0x00};
    for (int i = 0; i < 16; i++) {
        // Our channel 3 (throttle) is the bus's first.
        const int order[16] = {2, 0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        const uint16_t code =
            nearest(us[order[i]], 0, 2047, [](int c) { return ((c * 1194) >> 11) + 903; });
        // The 11-bit code is placed at the top of a 16-bit field: 1500 gives 1024, which becomes
        // 0x8000 and is sent as 0x00 0x80.
        const uint16_t raw = uint16_t(code << 5);
        p.push_back(uint8_t(raw));
        p.push_back(uint8_t(raw >> 8));
    }
    return srxl2_packet(0xCD, p, bad);
}

} // namespace

RcLine RcEncoder::line(RcScript::Kind kind)
{
    // Kinds that have no case, such as the DSM and SRXL ones and the FPort kinds ending in _NI,
    // take the default of 115200 with both flags false. SBUS and SBUS_NI differ in the last flag
    // alone.
    switch (kind) {
    case RcScript::Kind::SBUS:
        return {100000, true, true};
    case RcScript::Kind::SBUS_NI:
        return {100000, true, false};
    case RcScript::Kind::FASTSBUS:
        return {200000, true, true};
    case RcScript::Kind::CRSF:
        return {416666, false, false};
    case RcScript::Kind::CRSF_2M:
        return {2000000, false, false};
    case RcScript::Kind::FPORT:
    case RcScript::Kind::FPORT2:
        return {115200, false, true};
    case RcScript::Kind::GHST:
        return {420000, false, false};
    case RcScript::Kind::PPM:
    case RcScript::Kind::IBUS:
    case RcScript::Kind::SUMD:
    default:
        return {115200, false, false};
    }
}

double RcEncoder::default_period_ms(RcScript::Kind kind)
{
    // Times are in milliseconds from one frame to the next; a value outside the listed kinds falls
    // through to 20.
    switch (kind) {
    case RcScript::Kind::PPM:
        return 20.0;
    case RcScript::Kind::SBUS:
    case RcScript::Kind::SBUS_NI:
        return 14.0;
    case RcScript::Kind::FASTSBUS:
        return 7.0;
    case RcScript::Kind::IBUS:
        return 7.0;
    case RcScript::Kind::SUMD:
        return 10.0;
    case RcScript::Kind::CRSF:
    case RcScript::Kind::CRSF_2M:
        return 4.0;
    case RcScript::Kind::DSM:
    case RcScript::Kind::DSM10:
        return 11.0;
    case RcScript::Kind::SRXL1:
    case RcScript::Kind::SRXL2:
    case RcScript::Kind::SRXL5:
        return 14.0;
    case RcScript::Kind::ST24:
        return 10.0;
    case RcScript::Kind::FPORT:
    case RcScript::Kind::FPORT_NI:
    case RcScript::Kind::FPORT2:
    case RcScript::Kind::FPORT2_NI:
        return 9.0;
    case RcScript::Kind::GHST:
        return 4.0;
    case RcScript::Kind::SRXL2_BUS:
        return 11.0;
    }
    return 20.0;
}

std::vector<uint8_t> RcEncoder::frame(RcScript::Kind kind, const uint16_t us[16], bool failsafe,
                                      bool bad_crc, uint32_t seq)
{
    // seq matters to DSM, SRXL5, GHST and SRXL2_BUS, and should rise by one a frame or some
    // channels are never sent. bad_crc does nothing for the DSM kinds, whose frames have no
    // checksum.
    switch (kind) {
    case RcScript::Kind::SBUS:
    case RcScript::Kind::SBUS_NI:
    case RcScript::Kind::FASTSBUS:
        return sbus(us, failsafe, bad_crc);
    case RcScript::Kind::IBUS:
        return ibus(us, failsafe, bad_crc);
    case RcScript::Kind::SUMD:
        return sumd(us, failsafe, bad_crc);
    case RcScript::Kind::CRSF:
    case RcScript::Kind::CRSF_2M:
        return crsf(us, bad_crc);
    case RcScript::Kind::DSM:
        return dsm(us, false, seq);
    case RcScript::Kind::DSM10:
        return dsm(us, true, seq);
    case RcScript::Kind::SRXL1:
        return srxl12(us, false, bad_crc);
    case RcScript::Kind::SRXL2:
        return srxl12(us, true, bad_crc);
    case RcScript::Kind::SRXL5:
        return srxl5(us, failsafe, bad_crc, seq);
    case RcScript::Kind::ST24:
        return st24(us, bad_crc);
    case RcScript::Kind::FPORT:
    case RcScript::Kind::FPORT_NI:
        return fport(us, failsafe, bad_crc);
    case RcScript::Kind::FPORT2:
    case RcScript::Kind::FPORT2_NI:
        return fport2(us, failsafe, bad_crc);
    case RcScript::Kind::GHST:
        return ghst(us, bad_crc, seq);
    case RcScript::Kind::SRXL2_BUS:
        return srxl2_bus(us, failsafe, bad_crc, seq);
    case RcScript::Kind::PPM:
        // PPM has no bytes: the result is empty, and ppm_frame gives its pulses.
        break;
    }
    return {};
}

namespace {

// Where a frame keeps its start byte and its length field, -1 for none,
// and the largest value the length field may hold. IBUS's first byte is
// its length (32), its second the command 0x40; FPort counts its control
// frame by the byte after 0x7E.
struct Layout {
    // Both positions are indexes into the finished frame, as frame() returns it.
    int start;
    int length;
    unsigned max_length;
};

Layout layout(RcScript::Kind kind)
{
    switch (kind) {
    case RcScript::Kind::IBUS:
        return {1, 0, 32};
    case RcScript::Kind::SUMD:
        return {0, 2, 32};
    case RcScript::Kind::CRSF:
    case RcScript::Kind::CRSF_2M:
        return {0, 1, 62};
    case RcScript::Kind::GHST:
        return {0, 1, 12};
    case RcScript::Kind::ST24:
        return {0, 2, 66};
    case RcScript::Kind::FPORT:
    case RcScript::Kind::FPORT_NI:
        return {0, 1, 0x19};
    case RcScript::Kind::FPORT2:
    case RcScript::Kind::FPORT2_NI:
        return {-1, 0, 35};
    case RcScript::Kind::SRXL2_BUS:
        return {0, 2, 80};
    case RcScript::Kind::DSM:
    case RcScript::Kind::DSM10:
    case RcScript::Kind::PPM:
        return {-1, -1, 0};
    case RcScript::Kind::SBUS:
    case RcScript::Kind::SBUS_NI:
    case RcScript::Kind::FASTSBUS:
    case RcScript::Kind::SRXL1:
    case RcScript::Kind::SRXL2:
    case RcScript::Kind::SRXL5:
        break;
    }
    return {0, -1, 0};
}

// Bytes a frame's length field counts for each unit of its value.
unsigned length_unit(RcScript::Kind kind)
{
    // SUMD's length field counts channels of two bytes each.
    return kind == RcScript::Kind::SUMD ? 2u : 1u;
}

} // namespace

std::vector<uint8_t> RcEncoder::spoil_start(RcScript::Kind kind, std::vector<uint8_t> f)
{
    const Layout l = layout(kind);
    if (l.start >= 0 && size_t(l.start) < f.size()) {
        // One flipped bit is enough: SUMD's 0xA8 becomes 0xA9. A kind without a start byte, or an
        // empty frame, comes back unchanged.
        f[size_t(l.start)] ^= 0x01;
    }
    return f;
}

std::vector<uint8_t> RcEncoder::spoil_length(RcScript::Kind kind, std::vector<uint8_t> f)
{
    const Layout l = layout(kind);
    if (l.length >= 0 && size_t(l.length) < f.size()) {
        // No byte is added, so the field claims one unit more than the frame holds.
        f[size_t(l.length)] = uint8_t(f[size_t(l.length)] + 1);
    }
    return f;
}

std::vector<uint8_t> RcEncoder::overlong(RcScript::Kind kind, std::vector<uint8_t> f)
{
    const Layout l = layout(kind);
    const bool fport = kind == RcScript::Kind::FPORT || kind == RcScript::Kind::FPORT_NI;
    if (l.length < 0 || fport) {
        // No length to raise: the frame runs on, before FPort's closing
        // 0x7E, or after a fixed-size frame's last byte.
        f.insert(fport ? f.end() - 1 : f.end(), 16, 0x00);
        return f;
    }
    const size_t at = size_t(l.length);
    // The frame grows to match the raised field, so the length alone is out of range. SUMD goes
    // from 16 to 33 channels, (33 - 16) * 2 = 34 more bytes; CRSF goes from 24 to 63, 39 more. The
    // length already in the frame must not exceed the maximum plus one, or the unsigned difference
    // wraps.
    const unsigned more = (l.max_length + 1 - f[at]) * length_unit(kind);
    f[at] = uint8_t(l.max_length + 1);
    f.insert(f.end(), more, 0x00);
    return f;
}

std::vector<uint8_t> RcEncoder::ghst_link_stats(uint8_t lq, uint8_t rssi_dbm, uint8_t rf_mode)
{
    // Ten payload bytes between the type and the CRC make the length 12, the same as a channel
    // frame.
    std::vector<uint8_t> f{0x82, 12, 0x13, 0, 0, 0, 0, 0, 0, lq, rssi_dbm, rf_mode, 0};
    f.push_back(crc8_d5(&f[2], f.size() - 2));
    return f;
}

std::vector<uint8_t> RcEncoder::crsf_link_stats(uint8_t rssi_dbm, uint8_t lq)
{
    // The one signal strength fills three payload places and the link quality two, so both
    // directions report the same values; the other bytes are fixed.
    std::vector<uint8_t> f{0xC8, 12, 0x14, rssi_dbm, rssi_dbm, lq, 10, 0, 2, 3, rssi_dbm, lq, 10};
    f.push_back(crc8_d5(&f[2], f.size() - 2));
    return f;
}

uint8_t RcEncoder::crc8_dvb_s2(const uint8_t *d, size_t n)
{
    // Gives code outside this unit, such as the GHST reply reader, the CRC the encoders use.
    return crc8_d5(d, n);
}

std::vector<uint8_t> RcEncoder::fport_poll(uint8_t prim)
{
    // A poll is a downlink packet with application id and data of 0. For prim 0x10 the sum is 0x19
    // and the checksum 0xE6.
    return fport_downlink(false, prim, 0, 0, false);
}

std::vector<uint8_t> RcEncoder::fport2_poll(uint8_t prim)
{
    return fport_downlink(true, prim, 0, 0, false);
}

std::vector<uint8_t> RcEncoder::fport_downlink(bool fport2, uint8_t prim, uint16_t appid,
                                               uint32_t data, bool bad_crc)
{
    std::vector<uint8_t> body{0x08,
                              uint8_t(fport2 ? 0x1B : 0x01),
                              prim,
                              uint8_t(appid),
                              uint8_t(appid >> 8),
                              uint8_t(data),
                              uint8_t(data >> 8),
                              uint8_t(data >> 16),
                              uint8_t(data >> 24)};
    if (fport2) {
        // The checksum covers the bytes after the length; no stuffing.
        body.push_back(uint8_t(frsky_sum(&body[1], body.size() - 1) ^ (bad_crc ? 1 : 0)));
        return body;
    }
    // FPort sums from the length byte on, so it starts one byte earlier than FPort2. Spoiling
    // happens before stuffing, so a spoiled checksum that turns into 0x7E or 0x7D is still
    // escaped.
    body.push_back(uint8_t(frsky_sum(body.data(), body.size()) ^ (bad_crc ? 1 : 0)));
    std::vector<uint8_t> f{0x7E};
    for (uint8_t b : body) {
        if (b == 0x7E || b == 0x7D) {
            f.push_back(0x7D);
            f.push_back(uint8_t(b ^ 0x20));
        } else {
            f.push_back(b);
        }
    }
    f.push_back(0x7E);
    return f;
}

std::vector<uint32_t> RcEncoder::ppm_frame(const uint16_t us[16], uint8_t channels,
                                           double period_ms)
{
    // Each channel: a 400 µs low mark, then high for the rest of its width;
    // then a mark and the sync gap to the end of the frame.
    constexpr uint32_t MARK_US = 400;
    std::vector<uint32_t> runs;
    uint32_t used = 0;
    for (uint8_t i = 0; i < channels; i++) {
        runs.push_back(MARK_US);
        // The width runs from one mark's start to the next: 1500 gives 400 low and 1100 high. A
        // width must be at least 400, as the subtraction is unsigned, and channels at most 16.
        runs.push_back(uint32_t(us[i]) - MARK_US);
        used += us[i];
    }
    runs.push_back(MARK_US);
    const uint32_t frame_us = uint32_t(period_ms * 1000.0);
    // Eight channels of 1500 in a 20 ms frame leave 20000 - 12000 - 400 = 7600 µs of gap. When
    // less than 3000 would be left the gap stays at 3000 and the frame runs longer: twelve such
    // channels take 21400 µs.
    runs.push_back(frame_us > used + MARK_US + 3000 ? frame_us - used - MARK_US : 3000);
    return runs;
}

} // namespace sim
