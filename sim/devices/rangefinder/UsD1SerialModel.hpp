// UsD1SerialModel: an Ainstein US-D1 radar altimeter on a serial line at
// 115200 baud, streaming every 10 ms in one of its two protocol versions.
// Version 1: a 6-byte frame 0xFE | 0x02 (version) | the distance in cm,
// low byte first | SNR | the low byte of the sum of bytes 1-4. Version 0:
// 'H' | low 7 bits | high 7 bits of the distance in 2.5 cm steps. Reach
// 0.5-50 m, accuracy 4 cm. Without a target it reads its maximum, 50 m;
// closer than 0.5 m the true distance.
//
// Kernel context only (the USART's sink and the kernel's events).
#pragma once

#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

namespace sim {

class UsD1SerialModel : public SerialRangefinderModel {
public:
    static constexpr uint32_t BAUD = 115200;
    static constexpr uint16_t FAR_CM = 5000;

    // version: 0 or 1.
    UsD1SerialModel(const char *name, uint8_t version, const Scene &scene,
                    const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

protected:
    void on_measurement(uint64_t t_us) override;

private:
    const uint8_t _version;
};

} // namespace sim
