/*
 * Answers framed I2C commands from a buffer that is filled on the write and drained by later
 * reads. i2c_write() checks the frame, builds the reply and hands it to prepare(), which adds the
 * checksum and rewinds the read position. The distance is therefore sampled when the command
 * arrives, not when the reply is read.
 */
#include "sim/devices/rangefinder/TFMiniPlusI2cModel.hpp"

#include <cmath>

namespace sim {

namespace {
uint8_t checksum(const std::vector<uint8_t> &b)
{
    unsigned s = 0;
    for (uint8_t x : b) {
        s += x;
    }
    return uint8_t(s & 0xFF);
}
} // namespace

TFMiniPlusI2cModel::TFMiniPlusI2cModel(const char *name, const Scene &scene,
                                       const VirtualClockPort &clock, const TruthHistory &truth,
                                       uint64_t run_seed)
    : RangefinderModel(name, {0.1, 12.0, 0.05, 0.01, 10000}, scene, clock, truth, run_seed)
{
}

// Replaces the former answer, including any part of it not yet read.
void TFMiniPlusI2cModel::prepare(std::vector<uint8_t> bytes)
{
    bytes.push_back(checksum(bytes));
    _answer = bytes;
    _answer_pos = 0;
}

bool TFMiniPlusI2cModel::i2c_write(const uint8_t *data, uint32_t n)
{
    if (silent(now_us())) {
        return false;
    }
    // The shortest command is header, length, id and checksum, as in 5A 04 01 5F. A rejected frame
    // still returns true and leaves the previous answer in place.
    if (n < 4 || data[0] != 0x5A || data[1] != n) {
        return true; // not a whole command: ignored
    }
    const std::vector<uint8_t> body(data, data + n - 1);
    if (checksum(body) != data[n - 1]) {
        return true;
    }
    switch (data[2]) {
    case 0x01: // firmware version
        prepare({0x5A, 0x07, 0x01, _version[2], _version[1], _version[0]});
        break;
    case 0x00: { // obtain a data frame
        const Sample s = sample(now_us());
        uint16_t cm = 0;
        uint16_t strength = 20;
        if (s.kind == Kind::VALID || s.kind == Kind::NEAR) {
            // Whole centimetres: 1.234 m becomes 123, sent as 7B 00.
            const double r = std::round(s.range_m * 100.0);
            cm = uint16_t(r < 0.0 ? 0.0 : r);
            strength = 800;
        }
        // Eighths of a degree offset by 256: 25 °C gives 281 * 8 = 2248 = 0x08C8, sent as C8 08.
        const uint16_t temp =
            uint16_t(std::lround((truth_at(now_us()).temperature_c + 256.0) * 8.0));
        prepare({0x59, 0x59, uint8_t(cm & 0xFF), uint8_t(cm >> 8), uint8_t(strength & 0xFF),
                 uint8_t(strength >> 8), uint8_t(temp & 0xFF), uint8_t(temp >> 8), 0x00, 0x00});
        break;
    }
    default: // settings: acknowledged with the command itself
        prepare(std::vector<uint8_t>(data, data + n - 1));
        break;
    }
    return true;
}

void TFMiniPlusI2cModel::i2c_read(uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        // The position carries over between reads, so an answer may be fetched in pieces; past its
        // end come zeros.
        data[i] = _answer_pos < _answer.size() ? _answer[_answer_pos++] : 0;
    }
}

} // namespace sim
