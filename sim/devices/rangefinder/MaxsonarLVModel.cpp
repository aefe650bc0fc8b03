/*
 * Turns each periodic measurement into one five-character ASCII message in whole inches and sends
 * it unprompted. A stopped device or a missing target sends nothing, while a target out of reach
 * still sends 254.
 */
#include "sim/devices/rangefinder/MaxsonarLVModel.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace sim {

MaxsonarLVModel::MaxsonarLVModel(const char *name, const Scene &scene,
                                 const VirtualClockPort &clock, const TruthHistory &truth,
                                 uint64_t run_seed)
    : SerialRangefinderModel(name, {6 * INCH_M, 254 * INCH_M, INCH_M, INCH_M, 49000}, BAUD, scene,
                             clock, truth, run_seed)
{
}

void MaxsonarLVModel::on_measurement(uint64_t t_us)
{
    const Sample s = sample(t_us);
    if (stopped() || s.kind == Kind::NO_TARGET) {
        return;
    }
    long inches = 254;
    if (s.kind == Kind::NEAR) {
        inches = 6;
    } else if (s.kind == Kind::VALID) {
        // The sample is already a multiple of an inch, so 0.9906 m gives 39 and "R039"; rounding
        // absorbs the division's floating-point error, which truncation could turn into 38.
        inches = std::lround(s.range_m / INCH_M);
        inches = inches < 6 ? 6 : inches > 254 ? 254 : inches;
    }
    char text[8];
    snprintf(text, sizeof(text), "R%03ld\r", inches);
    const std::string t(text);
    send(std::vector<uint8_t>(t.begin(), t.end()));
}

} // namespace sim
