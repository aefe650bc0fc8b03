#include "sim/devices/rc/RcEncoder.hpp"

#include <cmath>

namespace sim {

namespace {

// Smallest raw code whose decoded value (offset + raw * num / den,
// truncated) reaches us: the code a receiver sends for that stick.
uint16_t raw_for(uint16_t us, double offset_us, double us_per_count, uint16_t max_raw)
{
    const double raw = std::ceil((double(us) - offset_us) / us_per_count - 1e-9);
    return uint16_t(raw < 0 ? 0 : (raw > max_raw ? max_raw : raw));
}

void put11(std::vector<uint8_t> &out, const uint16_t raw[16])
{
    const size_t base = out.size();
    out.resize(base + 22, 0);
    for (unsigned ch = 0; ch < 16; ch++) {
        for (unsigned bit = 0; bit < 11; bit++) {
            if ((raw[ch] >> bit) & 1u) {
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
    for (int i = 0; i < 14; i++) {
        f.push_back(uint8_t(us[i] & 0xFF));
        f.push_back(uint8_t((us[i] >> 8) & 0x0F));
    }
    if (failsafe) {
        f[3] = uint8_t(f[3] | 0x10);
    }
    unsigned sum = 0;
    for (uint8_t b : f) {
        sum += b;
    }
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
    std::vector<uint8_t> f{0xC8, 24, 0x16};
    put11(f, raw);
    f.push_back(uint8_t(crc8_d5(&f[2], f.size() - 2) ^ (bad_crc ? 1 : 0)));
    return f;
}

} // namespace

RcLine RcEncoder::line(RcScript::Kind kind)
{
    switch (kind) {
    case RcScript::Kind::SBUS: return {100000, true, true};
    case RcScript::Kind::SBUS_NI: return {100000, true, false};
    case RcScript::Kind::FASTSBUS: return {200000, true, true};
    case RcScript::Kind::CRSF: return {416666, false, false};
    case RcScript::Kind::CRSF_2M: return {2000000, false, false};
    case RcScript::Kind::PPM:
    case RcScript::Kind::IBUS:
    case RcScript::Kind::SUMD:
    default: return {115200, false, false};
    }
}

double RcEncoder::default_period_ms(RcScript::Kind kind)
{
    switch (kind) {
    case RcScript::Kind::PPM: return 20.0;
    case RcScript::Kind::SBUS:
    case RcScript::Kind::SBUS_NI: return 14.0;
    case RcScript::Kind::FASTSBUS: return 7.0;
    case RcScript::Kind::IBUS: return 7.0;
    case RcScript::Kind::SUMD: return 10.0;
    case RcScript::Kind::CRSF:
    case RcScript::Kind::CRSF_2M: return 4.0;
    }
    return 20.0;
}

std::vector<uint8_t> RcEncoder::frame(RcScript::Kind kind, const uint16_t us[16], bool failsafe, bool bad_crc)
{
    switch (kind) {
    case RcScript::Kind::SBUS:
    case RcScript::Kind::SBUS_NI:
    case RcScript::Kind::FASTSBUS: return sbus(us, failsafe, bad_crc);
    case RcScript::Kind::IBUS: return ibus(us, failsafe, bad_crc);
    case RcScript::Kind::SUMD: return sumd(us, failsafe, bad_crc);
    case RcScript::Kind::CRSF:
    case RcScript::Kind::CRSF_2M: return crsf(us, bad_crc);
    case RcScript::Kind::PPM: break;
    }
    return {};
}

std::vector<uint32_t> RcEncoder::ppm_frame(const uint16_t us[16], uint8_t channels, double period_ms)
{
    // Each channel: a 400 µs low mark, then high for the rest of its width;
    // then a mark and the sync gap to the end of the frame.
    constexpr uint32_t MARK_US = 400;
    std::vector<uint32_t> runs;
    uint32_t used = 0;
    for (uint8_t i = 0; i < channels; i++) {
        runs.push_back(MARK_US);
        runs.push_back(uint32_t(us[i]) - MARK_US);
        used += us[i];
    }
    runs.push_back(MARK_US);
    const uint32_t frame_us = uint32_t(period_ms * 1000.0);
    runs.push_back(frame_us > used + MARK_US + 3000 ? frame_us - used - MARK_US : 3000);
    return runs;
}

} // namespace sim
