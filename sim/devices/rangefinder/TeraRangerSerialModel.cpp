/*
 * Turns each periodic sample into one binary distance frame and passes it to send(), sharing the
 * CRC routine of the I2C model.
 */
#include "sim/devices/rangefinder/TeraRangerSerialModel.hpp"

#include "sim/devices/rangefinder/TeraRangerEvoI2cModel.hpp"

#include <cmath>

namespace sim {

TeraRangerSerialModel::TeraRangerSerialModel(const char *name, const Scene &scene,
                                             const VirtualClockPort &clock,
                                             const TruthHistory &truth, uint64_t run_seed)
    : SerialRangefinderModel(name, {0.5, 60.0, 0.04, 0.001, 10000}, BAUD, scene, clock, truth,
                             run_seed)
{
}

void TeraRangerSerialModel::on_measurement(uint64_t t_us)
{
    const Sample s = sample(t_us);
    // NO_TARGET sends no frame at all, while a kind such as FAR goes on and keeps the code 0xFFFF.
    if (stopped() || s.kind == Kind::NO_TARGET) {
        return;
    }
    uint16_t mm = 0xFFFF;
    if (s.kind == Kind::NEAR) {
        mm = 0;
    } else if (s.kind == Kind::VALID) {
        const double r = std::round(s.range_m * 1000.0);
        mm = uint16_t(r < 2.0 ? 2.0 : r > 65534.0 ? 65534.0 : r);
    }
    // 1.5 m is 1500 = 0x05DC, so the frame starts 54 05 DC 00; the CRC covers these four bytes,
    // 'T' included.
    std::vector<uint8_t> f = {'T', uint8_t(mm >> 8), uint8_t(mm & 0xFF), 0x00};
    f.push_back(TeraRangerEvoI2cModel::crc8(f.data(), uint32_t(f.size())));
    send(f);
}

} // namespace sim
