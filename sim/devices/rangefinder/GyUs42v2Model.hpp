// GyUs42v2Model: a GY-US42 v2 ultrasonic ranger in its serial mode, 9600
// baud, streaming a 7-byte frame every 66 ms: 0x5A 0x5A 0x45 0x02 | the
// distance in cm, high byte first | the low byte of the sum of the six
// bytes before it. Reach 0.2-7.2 m, accuracy 1 cm, resolution 1 cm.
// Without an echo it reads its maximum, 720 cm; closer than 20 cm the true
// centimetres.
//
// Kernel context only (the USART's sink and the kernel's events).
#pragma once

#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

namespace sim {

class GyUs42v2Model : public SerialRangefinderModel {
public:
    static constexpr uint32_t BAUD = 9600;
    static constexpr uint16_t FAR_CM = 720;

    GyUs42v2Model(const char *name, const Scene &scene, const VirtualClockPort &clock,
                  const TruthHistory &truth, uint64_t run_seed);

protected:
    void on_measurement(uint64_t t_us) override;
};

} // namespace sim
