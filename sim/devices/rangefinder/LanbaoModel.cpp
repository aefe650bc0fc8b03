/*
 * Streams a measurement as a header, big-endian millimetres and a Modbus CRC. The CRC routine is
 * static because the Leddar models use it too.
 */
#include "sim/devices/rangefinder/LanbaoModel.hpp"

#include <cmath>

namespace sim {

LanbaoModel::LanbaoModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                         const TruthHistory &truth, uint64_t run_seed)
    : SerialRangefinderModel(name, {0.17, 8.0, 0.02, 0.001, 10000}, BAUD, scene, clock, truth,
                             run_seed)
{
}

uint16_t LanbaoModel::crc_modbus(const uint8_t *data, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        // Bits are taken lowest first, to match the reflected polynomial.
        crc ^= data[i];
        for (int b = 0; b < 8; b++) {
            crc = (crc & 1U) != 0 ? uint16_t((crc >> 1) ^ 0xA001U) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

void LanbaoModel::on_measurement(uint64_t t_us)
{
    const Sample s = sample(t_us);
    // NO_TARGET sends no frame at all, whereas a target out of reach still sends NO_TARGET_MM.
    if (stopped() || s.kind == Kind::NO_TARGET) {
        return;
    }
    uint16_t mm = NO_TARGET_MM;
    if (s.kind == Kind::VALID || s.kind == Kind::NEAR) {
        const double r = std::round(s.range_m * 1000.0);
        // Capped one below 0xFFFF, so a real distance cannot read as no target.
        mm = uint16_t(r > 65534.0 ? 65534.0 : r);
    }
    std::vector<uint8_t> f = {0xA5, 0x5A, uint8_t(mm >> 8), uint8_t(mm & 0xFF)};
    const uint16_t crc = crc_modbus(f.data(), f.size());
    f.push_back(uint8_t(crc & 0xFF));
    f.push_back(uint8_t(crc >> 8));
    send(f);
}

} // namespace sim
