// MaxsonarLVModel: a MaxBotix LV-MaxSonar-EZ sonar's serial output (TX
// pin, 9600 baud, RS232 levels inverted to TTL by the wiring): every
// 49 ms "R" and three digits of the range in inches, then '\r', as the
// maker's datasheet gives it. Ranges run 6-254 in: nearer targets read 6,
// nothing within reach reads 254. Resolution 1 in, accuracy about 1 in.
#pragma once

#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

namespace sim {

class MaxsonarLVModel : public SerialRangefinderModel {
public:
    static constexpr uint32_t BAUD = 9600;
    static constexpr double INCH_M = 0.0254;

    MaxsonarLVModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                    const TruthHistory &truth, uint64_t run_seed);

protected:
    void on_measurement(uint64_t t_us) override;
};

} // namespace sim
