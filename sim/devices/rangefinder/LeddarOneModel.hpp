// LeddarOneModel: a LeddarTech LeddarOne on a serial line at 115200 baud,
// a Modbus RTU slave at address 1 that measures every 10 ms and answers
// only what it is asked. "Read input registers" (0x04) of registers 20-29
// (01 04 00 14 00 0A and the CRC) is answered after 1 ms with 25 bytes:
// 01 04 0x14 (the byte count) | registers 20-29, high byte first: timestamp
// (two), temperature, the number of detections, then distance (mm) and
// amplitude of each of up to three | the Modbus CRC-16, low byte first.
// Anything else is not answered. Reach 0-40 m, accuracy 5 cm, resolution
// 1 mm; without a target it reports no detection.
//
// Kernel context only (the USART's sink and the kernel's events).
#pragma once

#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

namespace sim {

class LeddarOneModel : public SerialRangefinderModel {
public:
    static constexpr uint32_t BAUD = 115200;
    static constexpr uint32_t REPLY_DELAY_US = 1000;

    LeddarOneModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                   const TruthHistory &truth, uint64_t run_seed);

protected:
    void on_measurement(uint64_t t_us) override;
    void on_receive(const uint8_t *data, size_t n) override;

private:
    Sample _latest;
    std::vector<uint8_t> _request;
};

} // namespace sim
