// BenewakeModel: the Benewake TF02, TFmini and TF03 lidars on a USART at
// 115200 baud (their factory rate), each streaming a 9-byte frame at
// 100 Hz as the maker's product manuals give it:
//
//   0x59 0x59 | Dist_L Dist_H (cm) | Strength_L Strength_H | byte 6 | byte 7 | checksum
//
// (checksum: low 8 bits of the sum of bytes 0-7). Byte 6 is the TF02's
// signal reliability (0-8, 7 and 8 credible), the others' mode/reserved
// byte. Without a target within reach each sends its "no target" distance
// (TF02 2200 cm with reliability 0, TFmini 1200 cm with strength below
// 100, TF03 18000 cm); below its minimum the distance it sees.
// Typical accuracy: TFmini and TF02 6 cm, TF03 10 cm; resolution 1 cm.
#pragma once

#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

namespace sim {

class BenewakeModel : public SerialRangefinderModel {
public:
    enum class Variant : uint8_t { TF02, TFMINI, TF03 };
    static constexpr uint32_t BAUD = 115200;

    BenewakeModel(const char *name, Variant variant, const Scene &scene,
                  const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    // The model's datasheet figures (range, accuracy, period).
    static Spec spec_of(Variant v);

protected:
    void on_measurement(uint64_t t_us) override;

private:
    const Variant _variant;
};

} // namespace sim
