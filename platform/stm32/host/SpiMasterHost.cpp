/*
 * Runs SPI operations against the attached SpiHardware in simulated time. start_op() exchanges the
 * bytes at once and schedules complete(), which later marks the driver ready, calls end_cb and
 * wakes the waiting thread. pending_event links the two: it is nonzero while a completion is
 * scheduled, and spiAbort() uses it to cancel. spiInit() must come first, since it prepares the
 * mutexes behind the bus calls.
 */
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/host/SpiHardware.hpp"

#include <cstring>

namespace stm32 {

SPIDriver SPID1{1, SPI_STOP, nullptr, nullptr, {}, 0};
SPIDriver SPID2{2, SPI_STOP, nullptr, nullptr, {}, 0};
SPIDriver SPID3{3, SPI_STOP, nullptr, nullptr, {}, 0};

namespace {

SpiHardware *g_hw = nullptr;

// State and pending_event are settled before end_cb, so a callback that starts another operation
// does not have its new event id overwritten.
void complete(SPIDriver *spip)
{
    spip->pending_event = 0;
    spip->state = SPI_READY;
    if (spip->config && spip->config->end_cb) {
        spip->config->end_cb(spip);
    }
    chThdResumeI(&spip->thread, MSG_OK);
}

void start_op(SPIDriver *spip, uint32_t n, const void *tx, void *rx, uint8_t fill)
{
    uint32_t us = 1;
    if (g_hw && spip->config) {
        us = g_hw->transfer(spip->spi_num, *spip->config, static_cast<const uint8_t *>(tx),
                            static_cast<uint8_t *>(rx), n, fill);
    } else if (rx) {
        memset(rx, 0xFF, n);
    }
    if (us == SpiHardware::NEVER) {
        // No completion is scheduled, so neither end_cb nor the thread wake-up happens for this
        // transfer.
        spip->pending_event = 0;
        return;
    }
    spip->pending_event = HK_HostKernel::schedule_event(HK_HostKernel::now_us() + (us ? us : 1),
                                                        "spi dma", [spip] { complete(spip); });
}

} // namespace

void attach_spi_hardware(SpiHardware *hw)
{
    g_hw = hw;
}

void spiInit()
{
    for (SPIDriver *d : {&SPID1, &SPID2, &SPID3}) {
        d->state = SPI_STOP;
        d->config = nullptr;
        d->thread = nullptr;
        d->pending_event = 0;
        chMtxObjectInit(&d->mutex);
    }
}

void spiStart(SPIDriver *spip, const SPIConfig *config)
{
    spip->config = config;
    spip->state = SPI_READY;
    if (g_hw) {
        g_hw->started(spip->spi_num, config);
    }
}

void spiStop(SPIDriver *spip)
{
    // Aborted first, so that no completion can fire later and mark the stopped driver ready.
    spiAbort(spip);
    spip->state = SPI_STOP;
    spip->config = nullptr;
    if (g_hw) {
        g_hw->started(spip->spi_num, nullptr);
    }
}

void spiAcquireBus(SPIDriver *spip)
{
    chMtxLock(&spip->mutex);
}
void spiReleaseBus(SPIDriver *spip)
{
    chMtxUnlock(&spip->mutex);
}

void spiStartExchangeI(SPIDriver *spip, uint32_t n, const void *txbuf, void *rxbuf)
{
    start_op(spip, n, txbuf, rxbuf, 0);
}

void spiStartSendI(SPIDriver *spip, uint32_t n, const void *txbuf)
{
    start_op(spip, n, txbuf, nullptr, 0);
}

void spiStartReceiveI(SPIDriver *spip, uint32_t n, void *rxbuf)
{
    start_op(spip, n, nullptr, rxbuf, 0);
}

void spiStartIgnoreI(SPIDriver *spip, uint32_t n)
{
    start_op(spip, n, nullptr, nullptr, 0xFF);
}

// Cancels just the completion: bytes already exchanged stay in the receive buffer, end_cb is not
// run and a waiting thread is not woken.
void spiAbort(SPIDriver *spip)
{
    syssts_t sts = chSysGetStatusAndLockX();
    if (spip->pending_event) {
        HK_HostKernel::cancel_event(spip->pending_event);
        spip->pending_event = 0;
    }
    if (spip->state == SPI_ACTIVE) {
        spip->state = SPI_READY;
    }
    chSysRestoreStatusX(sts);
}

} // namespace stm32
