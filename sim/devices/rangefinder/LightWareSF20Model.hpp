// LightWareSF20Model: a LightWare SF20 lidar on an I2C bus, at 0x66 by
// default, in either of the maker's I2C interfaces. The text interface
// ("sf20") answers each command line written to it with one reply line,
// read from its start by every read until the next command: "?P" gives
// "p:" and the firmware version, "#XX,value" set-up commands give
// "xx:value", "$1ldl,1" gives "ldl,1:" and the distance in metres with
// two decimals ("-1.00" with no target in reach). The register interface
// of the older firmware ("sf20-legacy") reads the distance in cm,
// big-endian, from register 0x00 (bit 15 set: no target in reach) and
// keeps the two bytes written to register 0x17 as register 0x16. Range
// 0.2-100 m, accuracy 0.1 m, resolution 1 cm.
//
// Bus-model context: no kernel calls, no waits.
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

#include <string>

namespace sim {

class LightWareSF20Model : public RangefinderModel, public I2cDeviceModel {
public:
    static constexpr uint8_t DEFAULT_ADDRESS = 0x66;

    // legacy: the register interface, else the text one.
    LightWareSF20Model(const char *name, bool legacy, const Scene &scene,
                       const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

private:
    void text_command(const std::string &line);
    void register_write(const uint8_t *data, uint32_t n);

    const bool _legacy;
    std::string _reply; // text: the answer to the last command
    uint8_t _reg = 0;   // legacy: register of the next read
    uint8_t _lost_signal[2] = {0x00, 0x05};
};

} // namespace sim
