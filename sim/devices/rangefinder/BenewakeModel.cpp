/*
 * Streams lidar distance frames over a simulated serial line. Each measurement event takes a
 * sample, encodes it in the variant's way and hands nine bytes to send().
 */
#include "sim/devices/rangefinder/BenewakeModel.hpp"

#include <cmath>

namespace sim {

BenewakeModel::Spec BenewakeModel::spec_of(Variant v)
{
    switch (v) {
    case Variant::TF02:
        return {0.4, 22.0, 0.06, 0.01, 10000};
    case Variant::TF03:
        return {0.1, 180.0, 0.10, 0.01, 10000};
    case Variant::TFMINI:
        break;
    }
    return {0.3, 12.0, 0.06, 0.01, 10000};
}

BenewakeModel::BenewakeModel(const char *name, Variant variant, const Scene &scene,
                             const VirtualClockPort &clock, const TruthHistory &truth,
                             uint64_t run_seed)
    : SerialRangefinderModel(name, spec_of(variant), BAUD, scene, clock, truth, run_seed),
      _variant(variant)
{
}

void BenewakeModel::on_measurement(uint64_t t_us)
{
    const Sample s = sample(t_us);
    // NO_TARGET sends no frame at all; it is the FAR kind below that produces the fixed
    // out-of-reach distance.
    if (stopped() || s.kind == Kind::NO_TARGET) {
        return;
    }
    uint16_t dist_cm = 0;
    uint16_t strength = 600;
    uint8_t byte6 = _variant == Variant::TF02 ? 8 : 0;
    if (s.kind == Kind::FAR) {
        dist_cm = _variant == Variant::TF02 ? 2200 : _variant == Variant::TF03 ? 18000 : 1200;
        strength = 20;
        byte6 = 0;
    } else {
        const double cm = std::round(s.range_m * 100.0);
        // Limited before the cast, since converting a double outside the 16-bit range is
        // undefined.
        dist_cm = uint16_t(cm < 0.0 ? 0.0 : cm > 65535.0 ? 65535.0 : cm);
    }
    std::vector<uint8_t> f = {0x59,
                              0x59,
                              uint8_t(dist_cm & 0xFF),
                              uint8_t(dist_cm >> 8),
                              uint8_t(strength & 0xFF),
                              uint8_t(strength >> 8),
                              byte6,
                              0x00};
    // A TFmini at 2.50 m sends 250 cm and strength 600: 89 + 89 + 250 + 0 + 88 + 2 + 0 + 0 = 518,
    // so the checksum is 0x06.
    unsigned sum = 0;
    for (uint8_t b : f) {
        sum += b;
    }
    f.push_back(uint8_t(sum & 0xFF));
    send(f);
}

} // namespace sim
