/*
 * Encodes each periodic sample in the frame layout chosen by the version given at construction,
 * and passes it to send(). Any version other than 0 gets the six-byte layout.
 */
#include "sim/devices/rangefinder/UsD1SerialModel.hpp"

#include <cmath>

namespace sim {

UsD1SerialModel::UsD1SerialModel(const char *name, uint8_t version, const Scene &scene,
                                 const VirtualClockPort &clock, const TruthHistory &truth,
                                 uint64_t run_seed)
    : SerialRangefinderModel(name, {0.5, 50.0, 0.04, version == 0 ? 0.025 : 0.01, 10000}, BAUD,
                             scene, clock, truth, run_seed),
      _version(version)
{
}

void UsD1SerialModel::on_measurement(uint64_t t_us)
{
    const Sample s = sample(t_us);
    if (stopped() || s.kind == Kind::NO_TARGET) {
        return;
    }
    const double range_m = s.kind == Kind::FAR ? FAR_CM * 0.01 : s.range_m;
    if (_version == 0) {
        // 10 m is 400 steps = 3 * 128 + 16, sent as 48 10 03. The cap 16383 is the largest value
        // two 7-bit halves can hold.
        const double steps = std::round(range_m / 0.025);
        const uint16_t v = uint16_t(steps > 16383.0 ? 16383.0 : steps);
        send({'H', uint8_t(v & 0x7F), uint8_t((v >> 7) & 0x7F)});
        return;
    }
    const double cm = std::round(range_m * 100.0);
    const uint16_t v = uint16_t(cm > 65535.0 ? 65535.0 : cm);
    std::vector<uint8_t> f = {0xFE, 0x02, uint8_t(v & 0xFF), uint8_t(v >> 8), 0x20};
    // The header 0xFE is left out of the sum: 10 m is 1000 = 0x03E8, and 02 + E8 + 03 + 20 = 0x10D
    // gives 0x0D.
    f.push_back(uint8_t(f[1] + f[2] + f[3] + f[4]));
    send(f);
}

} // namespace sim
