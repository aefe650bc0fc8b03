/*
 * Runs I2C master transactions against the attached bus model while the calling thread waits in
 * simulated time. Both transfer calls go through run(): the hardware moves the data at once, and
 * an event after the transaction's duration publishes the errors and wakes the thread. A timeout
 * leaves the driver I2C_LOCKED, refusing transfers until i2cStart() makes it ready again.
 * Transfers do not take the bus mutex themselves, so threads sharing a bus must hold it through
 * i2cAcquireBus().
 */
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/host/I2cHardware.hpp"

namespace stm32 {

I2CDriver I2CD1{1, I2C_STOP, nullptr, 0, 0, {}, nullptr, 0};
I2CDriver I2CD2{2, I2C_STOP, nullptr, 0, 0, {}, nullptr, 0};

namespace {

I2cHardware *g_hw = nullptr;

// More interrupts than this for one transaction means the peripheral is
// stuck in an interrupt storm: the driver gives up (I2C_ISR_LIMIT).
uint32_t isr_limit(uint32_t bytes)
{
    // The allowance grows with the length: a transfer of 2 bytes may raise 96 interrupts.
    return 16u * (bytes + 4u);
}

msg_t run(I2CDriver *i2cp, uint8_t addr, const uint8_t *tx, uint32_t txn, uint8_t *rx, uint32_t rxn,
          sysinterval_t timeout)
{
    if (i2cp->state != I2C_READY || i2cp->config == nullptr) {
        return MSG_RESET;
    }
    // With no hardware attached, the transaction fails after 10 µs as if no device had
    // acknowledged.
    I2cHardware::Result r{10, I2C_ACK_FAILURE, 2};
    if (g_hw) {
        r = g_hw->transact(i2cp->i2c_num, *i2cp->config, addr, tx, txn, rx, rxn);
    }
    if (r.isr_count > isr_limit(txn + rxn)) {
        r.errors |= I2C_ISR_LIMIT;
        r.isr_count = isr_limit(txn + rxn);
    }
    i2cp->isr_count = r.isr_count;
    // The errors stay clear while the transaction is in flight; the completion event publishes the
    // real ones.
    i2cp->errors = I2C_NO_ERROR;
    // Held until the thread suspends, so the completion cannot run before there is a thread to
    // wake.
    chSysLock();
    i2cp->state = I2C_ACTIVE_TX;
    // A hanging transaction gets no event, so only the timeout can end the wait.
    if (r.duration_us != I2cHardware::NEVER) {
        const msg_t result = r.errors ? MSG_RESET : MSG_OK;
        const i2cflags_t errors = r.errors;
        i2cp->pending_event = HK_HostKernel::schedule_event(HK_HostKernel::now_us() +
                                                                (r.duration_us ? r.duration_us : 1),
                                                            "i2c done", [i2cp, result, errors] {
                                                                // Cleared first, so that pending_event never names
                                                                // an event that has already run.
                                                                i2cp->pending_event = 0;
                                                                i2cp->errors = errors;
                                                                i2cp->state = I2C_READY;
                                                                chThdResumeI(&i2cp->thread, result);
                                                            });
    }
    msg_t msg = chThdSuspendTimeoutS(&i2cp->thread, timeout);
    if (msg == MSG_TIMEOUT) {
        // Without the cancel, the late completion would set a locked driver back to I2C_READY. The
        // id is 0 if the transaction was hanging.
        if (i2cp->pending_event) {
            HK_HostKernel::cancel_event(i2cp->pending_event);
            i2cp->pending_event = 0;
        }
        i2cp->errors |= I2C_TIMEOUT;
        i2cp->state = I2C_LOCKED;
    }
    chSysUnlock();
    return msg;
}

} // namespace

void attach_i2c_hardware(I2cHardware *hw)
{
    g_hw = hw;
}

void i2cInit()
{
    for (I2CDriver *d : {&I2CD1, &I2CD2}) {
        d->state = I2C_STOP;
        d->config = nullptr;
        d->errors = 0;
        d->isr_count = 0;
        d->thread = nullptr;
        d->pending_event = 0;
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
    i2cp->config = nullptr;
    i2cp->state = I2C_STOP;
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

msg_t i2cMasterTransmitTimeout(I2CDriver *i2cp, uint8_t addr, const uint8_t *txbuf,
                               uint32_t txbytes, uint8_t *rxbuf, uint32_t rxbytes,
                               sysinterval_t timeout)
{
    return run(i2cp, addr, txbuf, txbytes, rxbuf, rxbytes, timeout);
}

msg_t i2cMasterReceiveTimeout(I2CDriver *i2cp, uint8_t addr, uint8_t *rxbuf, uint32_t rxbytes,
                              sysinterval_t timeout)
{
    // A write length of 0 makes this a pure read.
    return run(i2cp, addr, nullptr, 0, rxbuf, rxbytes, timeout);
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
