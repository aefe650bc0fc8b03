// LeddarVu8Model: a LeddarTech Vu8 on a serial line at 115200 baud, a
// Modbus RTU slave (address 1 by default) measuring every 10 ms with eight
// segments that all see the range along the mount's line of sight.
// "Read input registers" (0x04) of registers 16-23 at its address, with a
// good CRC, is answered after 1 ms with addr 04 0x10 | the eight segments'
// distances in cm, high byte first (0: nothing in that segment) | the
// Modbus CRC-16, low byte first. Reach 0.1-185 m, accuracy 5 cm,
// resolution 1 cm.
//
// Kernel context only (the USART's sink and the kernel's events).
#pragma once

#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

namespace sim {

class LeddarVu8Model : public SerialRangefinderModel {
public:
    static constexpr uint32_t BAUD = 115200;
    static constexpr uint32_t REPLY_DELAY_US = 1000;

    LeddarVu8Model(const char *name, const Scene &scene, const VirtualClockPort &clock,
                   const TruthHistory &truth, uint64_t run_seed);

    void set_address(uint8_t a) { _address = a; }

protected:
    void on_measurement(uint64_t t_us) override;
    void on_receive(const uint8_t *data, size_t n) override;

private:
    Sample _latest;
    uint8_t _address = 1;
    std::vector<uint8_t> _request;
};

} // namespace sim
