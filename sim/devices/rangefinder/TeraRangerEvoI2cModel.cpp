/*
 * Serves identity and distance requests from a three-byte answer buffer. i2c_write() picks the
 * request by its first byte, samples at that moment for a distance, and stores the reply;
 * i2c_read() then hands it out and pads with zeros.
 */
#include "sim/devices/rangefinder/TeraRangerEvoI2cModel.hpp"

#include <cmath>

namespace sim {

TeraRangerEvoI2cModel::TeraRangerEvoI2cModel(const char *name, const Scene &scene,
                                             const VirtualClockPort &clock,
                                             const TruthHistory &truth, uint64_t run_seed)
    : RangefinderModel(name, {0.5, 60.0, 0.04, 0.001, 10000}, scene, clock, truth, run_seed)
{
}

uint8_t TeraRangerEvoI2cModel::crc8(const uint8_t *data, uint32_t n)
{
    uint8_t crc = 0;
    for (uint32_t i = 0; i < n; i++) {
        crc ^= data[i];
        // Highest bit first: the single byte 0x01 gives 0x07.
        for (int b = 0; b < 8; b++) {
            crc = (crc & 0x80) != 0 ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
        }
    }
    return crc;
}

bool TeraRangerEvoI2cModel::i2c_write(const uint8_t *data, uint32_t n)
{
    if (silent(now_us())) {
        return false;
    }
    if (n < 1) {
        return true;
    }
    // Rewound for an unknown command too, so the previous answer can then be read again.
    _pos = 0;
    if (data[0] == 0x01) {
        _answer[0] = 0xA1;
        _answer_len = 1;
    } else if (data[0] == 0x00) {
        const Sample s = sample(now_us());
        uint16_t mm = 0xFFFF;
        if (s.kind == Kind::NEAR) {
            mm = 0;
        } else if (s.kind == Kind::VALID) {
            const double r = std::round(s.range_m * 1000.0);
            // Clamped to 2..65534 so that a measured range cannot turn into the codes 0 or 0xFFFF;
            // 60 m gives 60000, sent as EA 60.
            mm = uint16_t(r < 2.0 ? 2.0 : r > 65534.0 ? 65534.0 : r);
        }
        _answer[0] = uint8_t(mm >> 8);
        _answer[1] = uint8_t(mm & 0xFF);
        _answer[2] = crc8(_answer, 2);
        _answer_len = 3;
    }
    return true;
}

void TeraRangerEvoI2cModel::i2c_read(uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        data[i] = _pos < _answer_len ? _answer[_pos++] : 0;
    }
}

} // namespace sim
