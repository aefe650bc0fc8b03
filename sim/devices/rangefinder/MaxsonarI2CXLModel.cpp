/*
 * Splits a reading into two bus transactions: a one-byte range command samples the scene and
 * stores whole centimetres, and a later read returns the stored value. A read takes no
 * measurement, so repeated reads give the same number until the next command.
 */
#include "sim/devices/rangefinder/MaxsonarI2CXLModel.hpp"

#include <cmath>

namespace sim {

MaxsonarI2CXLModel::MaxsonarI2CXLModel(const char *name, const Scene &scene,
                                       const VirtualClockPort &clock, const TruthHistory &truth,
                                       uint64_t run_seed)
    : RangefinderModel(name, {0.20, 7.65, 0.01, 0.01, 100000}, scene, clock, truth, run_seed)
{
}

bool MaxsonarI2CXLModel::i2c_write(const uint8_t *data, uint32_t n)
{
    if (silent(now_us())) {
        return false; // a stopped sensor does not acknowledge
    }
    if (n == 1 && data[0] == CMD_RANGE) {
        const Sample s = sample(now_us());
        double cm = 765.0;
        if (s.kind == Kind::NEAR) {
            cm = 20.0;
        } else if (s.kind == Kind::VALID) {
            cm = std::round(s.range_m * 100.0);
            // Keeps noise at either end of the reach inside the 20-765 cm the sensor can report.
            cm = cm < 20.0 ? 20.0 : cm > 765.0 ? 765.0 : cm;
        }
        _range_cm = uint16_t(cm);
    }
    return true;
}

void MaxsonarI2CXLModel::i2c_read(uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        // 321 cm is 0x0141 and leaves as 0x01, 0x41; bytes past the second read 0.
        data[i] = i == 0 ? uint8_t(_range_cm >> 8) : i == 1 ? uint8_t(_range_cm & 0xFF) : 0;
    }
}

} // namespace sim
