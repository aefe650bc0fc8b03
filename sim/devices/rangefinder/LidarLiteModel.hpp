// LidarLiteModel: a Garmin LIDAR-Lite on an I2C bus at 0x62, as the maker's
// operating manual gives its registers. A write phase names a register
// (bit 7 set: auto-increment, which this model always does) and may carry
// data for it and the following ones; a read phase returns from the named
// register on. Register 0x00 written with 0x04 takes a measurement (with
// receiver bias correction); the distance reads at 0x0F/0x10 (0x8F for two
// bytes), high byte first, in cm. With 0xFF in 0x11 (outer loop count) the
// device measures on its own, every 10 ms. 0x41 and 0x4F hold the hardware
// and software versions the generation reports. Every other register keeps
// what was written to it (so settings read back).
//
// Reach 0.05-40 m, accuracy 2.5 cm, resolution 1 cm. Without a return
// within reach it reads its maximum, 4000 cm; closer than 5 cm the true
// centimetres.
//
// Bus-model context: no kernel calls, no waits.
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

namespace sim {

class LidarLiteModel : public RangefinderModel, public I2cDeviceModel {
public:
    static constexpr uint8_t DEFAULT_ADDRESS = 0x62;
    // Which generation answers: their version registers.
    enum class Generation : uint8_t { V2, V3, V3HP };

    LidarLiteModel(const char *name, Generation gen, const Scene &scene,
                   const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

    static constexpr uint16_t FAR_CM = 4000;

private:
    void measure();

    uint8_t _regs[128] = {};
    uint8_t _pointer = 0;
    uint64_t _last_measure_us = 0;
};

} // namespace sim
