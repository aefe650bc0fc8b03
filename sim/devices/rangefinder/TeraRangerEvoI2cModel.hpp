// TeraRangerEvoI2cModel: a Terabee TeraRanger Evo (60 m class) on an I2C
// bus, at 0x31 by default, as the maker's I2C description gives it:
// reading after writing register 0x01 returns the identity 0xA1; writing
// the byte 0x00 triggers a measurement, read back as three bytes, the
// distance in mm high byte first and the CRC-8 (polynomial 0x07, initial
// 0) of those two. Distance codes: 0 too close (below 0.5 m), 0xFFFF too
// far. Accuracy 4 cm, resolution 1 mm.
//
// Bus-model context: no kernel calls, no waits.
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

namespace sim {

class TeraRangerEvoI2cModel : public RangefinderModel, public I2cDeviceModel {
public:
    static constexpr uint8_t DEFAULT_ADDRESS = 0x31;

    TeraRangerEvoI2cModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                          const TruthHistory &truth, uint64_t run_seed);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

    // CRC-8, polynomial 0x07, from 0, bitwise.
    static uint8_t crc8(const uint8_t *data, uint32_t n);

private:
    uint8_t _answer[3] = {};
    uint8_t _answer_len = 0;
    uint8_t _pos = 0;
};

} // namespace sim
