// AnalogRangeModel: a distance sensor with a voltage output on one of the
// board's analog pins (AnalogPins), refreshed every 10 ms, by one of three
// transfers (d in metres, V in volts, limited to the ADC's 0-3.3 V):
//   LINEAR      V = d / 3.0            (SCALING 3, OFFSET 0)
//   INVERTED    V = 3.0 - d            (SCALING 1, OFFSET 3)
//   HYPERBOLIC  V = 0.4 + 1.0 / d      (SCALING 1, OFFSET 0.4; an infrared
//                                       ranger's curve)
// Nothing within reach reads as the maximum range; nearer than the
// minimum as the minimum. Range 0.2-7 m (inverted 0.2-3 m, hyperbolic
// 0.3-3 m), accuracy 1 cm.
#pragma once

#include "sim/board/AnalogPins.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

namespace sim {

class AnalogRangeModel : public RangefinderModel {
public:
    enum class Transfer : uint8_t { LINEAR, INVERTED, HYPERBOLIC };

    AnalogRangeModel(const char *name, Transfer transfer, uint8_t channel, AnalogPins &pins,
                     const Scene &scene, const VirtualClockPort &clock, const TruthHistory &truth,
                     uint64_t run_seed);

    // Kernel context, once.
    void start(uint64_t at_us);
    // The voltage of a range.
    double volts_for(double range_m) const;

private:
    void schedule(uint64_t at_us);
    void refresh(uint64_t t_us);

    const Transfer _transfer;
    const uint8_t _channel;
    AnalogPins &_pins;
};

} // namespace sim
