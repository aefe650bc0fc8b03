// TeraRangerSerialModel: a Terabee TeraRanger Evo (60 m class) on a serial
// line at 115200 baud, streaming a 5-byte frame every 10 ms: 'T' | the
// distance in mm, high byte first | a status byte (0: a valid reading) |
// the CRC-8 (polynomial 0x07, initial 0) of the four bytes before it.
// Distance codes: 0 too close (below 0.5 m), 0xFFFF no target. Accuracy
// 4 cm, resolution 1 mm.
//
// Kernel context only (the USART's sink and the kernel's events).
#pragma once

#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

namespace sim {

class TeraRangerSerialModel : public SerialRangefinderModel {
public:
    static constexpr uint32_t BAUD = 115200;

    TeraRangerSerialModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                          const TruthHistory &truth, uint64_t run_seed);

protected:
    void on_measurement(uint64_t t_us) override;
};

} // namespace sim
