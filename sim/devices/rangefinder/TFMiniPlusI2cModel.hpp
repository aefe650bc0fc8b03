// TFMiniPlusI2cModel: a Benewake TFmini-Plus lidar in its I2C mode, at
// 0x10 by default. Commands are frames 0x5A | length | id | payload |
// checksum (low byte of the sum of the bytes before it); frames with a bad
// length or checksum are ignored. Id 0x01 (version) prepares the 7-byte
// answer 5A 07 01 patch minor major sum, id 0x00 (obtain a data frame)
// the 11-byte frame 0x59 0x59 | distance cm LE | strength LE |
// temperature LE | 2 bytes | sum of bytes 0-9; the other settings
// (format, frame rate, output, save, trigger) are acknowledged. A read
// returns the prepared answer (zeros when there is none). Without a
// target within 12 m the frame reads distance 0 with strength 20 (below
// the 100 of a usable return). Accuracy 5 cm, resolution 1 cm.
//
// Bus-model context: no kernel calls, no waits.
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

#include <vector>

namespace sim {

class TFMiniPlusI2cModel : public RangefinderModel, public I2cDeviceModel {
public:
    static constexpr uint8_t DEFAULT_ADDRESS = 0x10;

    TFMiniPlusI2cModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                       const TruthHistory &truth, uint64_t run_seed);

    // The firmware version the sensor reports (default 2.0.3).
    void set_version(uint8_t major, uint8_t minor, uint8_t patch)
    {
        _version[0] = major;
        _version[1] = minor;
        _version[2] = patch;
    }

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

private:
    void prepare(std::vector<uint8_t> bytes);

    uint8_t _version[3] = {2, 0, 3};
    std::vector<uint8_t> _answer;
    size_t _answer_pos = 0;
};

} // namespace sim
