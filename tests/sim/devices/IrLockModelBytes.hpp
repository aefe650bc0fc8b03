// The IR-LOCK driver's byte source read straight from the camera model, as
// the I2C bus would hand the driver the model's bytes.
#pragma once

#include "sensors/irlock/HK_IRLockFrame.hpp"
#include "sim/devices/irlock/IrLockCameraModel.hpp"

namespace devtest {

class IrLockModelBytes : public HK_IRLockBytes {
public:
    explicit IrLockModelBytes(sim::IrLockCameraModel &m) : _m(m) {}
    bool read(uint8_t *buf, uint8_t n) override
    {
        _m.i2c_read(buf, n);
        return true;
    }

private:
    sim::IrLockCameraModel &_m;
};

} // namespace devtest
