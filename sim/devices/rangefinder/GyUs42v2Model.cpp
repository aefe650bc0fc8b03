/*
 * Turns a measurement into one serial frame of whole centimetres with a byte-sum check, and hands
 * it to send().
 */
#include "sim/devices/rangefinder/GyUs42v2Model.hpp"

#include <cmath>

namespace sim {

GyUs42v2Model::GyUs42v2Model(const char *name, const Scene &scene, const VirtualClockPort &clock,
                             const TruthHistory &truth, uint64_t run_seed)
    : SerialRangefinderModel(name, {0.2, 7.2, 0.01, 0.01, 66000}, BAUD, scene, clock, truth,
                             run_seed)
{
}

void GyUs42v2Model::on_measurement(uint64_t t_us)
{
    const Sample s = sample(t_us);
    if (stopped()) {
        return;
    }
    // Kinds other than VALID and NEAR keep this maximum.
    double cm = FAR_CM;
    if (s.kind == Kind::VALID || s.kind == Kind::NEAR) {
        cm = std::round(s.range_m * 100.0);
        cm = cm > double(FAR_CM) ? double(FAR_CM) : cm;
    }
    const uint16_t v = uint16_t(cm);
    std::vector<uint8_t> f = {0x5A, 0x5A, 0x45, 0x02, uint8_t(v >> 8), uint8_t(v & 0xFF)};
    // At 1.23 m, v is 123 (0x007B); the six bytes add up to 0x176, so 0x76 is sent.
    unsigned sum = 0;
    for (uint8_t b : f) {
        sum += b;
    }
    f.push_back(uint8_t(sum & 0xFF));
    send(f);
}

} // namespace sim
