// LanbaoModel: a Lanbao PSK-CM8JL65-CC5 lidar, 115200 baud, streaming a
// 6-byte frame every 10 ms: 0xA5 0x5A | the distance in mm, high byte
// first | the Modbus CRC-16 of those four bytes, low byte first. Reach
// 0.17-8 m, accuracy 2 cm (1 %), resolution 1 mm. Without a return it
// reads 0xFFFF mm; closer than 0.17 m the true millimetres.
//
// Kernel context only (the USART's sink and the kernel's events).
#pragma once

#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

namespace sim {

class LanbaoModel : public SerialRangefinderModel {
public:
    static constexpr uint32_t BAUD = 115200;
    static constexpr uint16_t NO_TARGET_MM = 0xFFFF;

    LanbaoModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                const TruthHistory &truth, uint64_t run_seed);

    // Modbus RTU CRC-16 (polynomial 0xA001 reflected, initial 0xFFFF).
    static uint16_t crc_modbus(const uint8_t *data, size_t n);

protected:
    void on_measurement(uint64_t t_us) override;
};

} // namespace sim
