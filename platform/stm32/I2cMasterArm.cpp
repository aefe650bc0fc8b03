// The chip's I2C masters. The register driver is not built yet: a bus
// starts and locks as usual, and every transaction ends at once with
// I2C_TIMEOUT, so a probe finds no device instead of waiting on a bus that
// nobody drives.
#include "platform/stm32/I2cMaster.hpp"

#if defined(HK_TARGET_ARM)

#include <initializer_list>

namespace stm32 {

I2CDriver I2CD1{1, I2C_STOP, nullptr, 0, 0, {}, nullptr, 0};
I2CDriver I2CD2{2, I2C_STOP, nullptr, 0, 0, {}, nullptr, 0};

namespace {

msg_t no_transfer(I2CDriver *i2cp)
{
    i2cp->errors = I2C_TIMEOUT;
    i2cp->isr_count = 0;
    return MSG_TIMEOUT;
}

} // namespace

void i2cInit()
{
    for (I2CDriver *d : {&I2CD1, &I2CD2}) {
        d->state = I2C_STOP;
        d->config = nullptr;
        d->errors = 0;
        d->isr_count = 0;
        d->thread = nullptr;
        chMtxObjectInit(&d->mutex);
    }
}

void i2cStart(I2CDriver *i2cp, const I2CConfig *config)
{
    i2cp->config = config;
    i2cp->state = I2C_READY;
}

void i2cStop(I2CDriver *i2cp)
{
    i2cp->state = I2C_STOP;
    i2cp->config = nullptr;
}

void i2cSoftStop(I2CDriver *i2cp)
{
    i2cStop(i2cp);
}
void i2cAcquireBus(I2CDriver *i2cp)
{
    chMtxLock(&i2cp->mutex);
}
void i2cReleaseBus(I2CDriver *i2cp)
{
    chMtxUnlock(&i2cp->mutex);
}

msg_t i2cMasterTransmitTimeout(I2CDriver *i2cp, uint8_t, const uint8_t *, uint32_t, uint8_t *,
                               uint32_t, sysinterval_t)
{
    return no_transfer(i2cp);
}

msg_t i2cMasterReceiveTimeout(I2CDriver *i2cp, uint8_t, uint8_t *, uint32_t, sysinterval_t)
{
    return no_transfer(i2cp);
}

i2cflags_t i2cGetErrors(I2CDriver *i2cp)
{
    return i2cp->errors;
}
uint32_t i2c_isr_count(const I2CDriver *i2cp)
{
    return i2cp->isr_count;
}

} // namespace stm32

#endif
