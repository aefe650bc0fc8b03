// MaxsonarI2CXLModel: a MaxBotix I2CXL-MaxSonar-EZ (MB1242 class) on an
// I2C bus, at 0x70 by default, as the maker's datasheet gives its
// interface: writing the range command 81 (0x51) takes a reading; reading
// two bytes returns the last one in cm, high byte first (0 before any).
// Targets nearer than 20 cm read 20; nothing within 765 cm reads 765.
// Resolution 1 cm, accuracy about 1 cm.
//
// Bus-model context: no kernel calls, no waits.
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

namespace sim {

class MaxsonarI2CXLModel : public RangefinderModel, public I2cDeviceModel {
public:
    static constexpr uint8_t DEFAULT_ADDRESS = 0x70;
    static constexpr uint8_t CMD_RANGE = 0x51;

    MaxsonarI2CXLModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                       const TruthHistory &truth, uint64_t run_seed);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

private:
    uint16_t _range_cm = 0;
};

} // namespace sim
