/*
 * Keeps the driver objects of three USARTs and connects their channel queues to the peripheral
 * behind HK_SerialWire. Written bytes wait in the output queue until the wire pulls them with
 * sdRequestDataI; received bytes are pushed in with sdIncomingDataI. Along the way the status
 * flags are updated and events broadcast for the listeners. The channel is set up on the first
 * attach, start or stop, so one of these has to come before any traffic.
 */
#include "platform/serial/HK_SerialDriver.hpp"

#include <cstring>

SerialDriver SD1 = {{}, HK_SerialState::STOP, 1, {}, nullptr, 0, 0};
SerialDriver SD3 = {{}, HK_SerialState::STOP, 3, {}, nullptr, 0, 0};
SerialDriver SD6 = {{}, HK_SerialState::STOP, 6, {}, nullptr, 0, 0};

namespace {

void output_notify(HK_Channel *chp)
{
    SerialDriver *sdp = static_cast<SerialDriver *>(chp->owner);
    // Both flags stay clear until the wire finds the queue empty or the driver is stopped.
    sdp->usart_sr &= ~(USART_SR_TC | USART_SR_TXE);
    if (sdp->state == HK_SerialState::READY && sdp->wire != nullptr) {
        sdp->wire->output_ready(sdp);
    }
}

void ensure_channel(SerialDriver *sdp)
{
    // A null owner marks a channel that was never set up. Later calls change nothing, which is how
    // a restart keeps queued bytes and listeners.
    if (sdp->chn.owner == nullptr) {
        hk_channel_init(&sdp->chn, output_notify, sdp);
        sdp->usart_sr = USART_SR_TC | USART_SR_TXE;
    }
}

} // namespace

SerialDriver *hk_serial_driver(uint8_t instance)
{
    switch (instance) {
    case 1:
        return &SD1;
    case 3:
        return &SD3;
    case 6:
        return &SD6;
    default:
        return nullptr;
    }
}

uint32_t hk_usart_dr_address(const SerialDriver *sdp)
{
    // USART_DR sits 4 bytes into each USART's register block.
    switch (sdp->instance) {
    case 1:
        return 0x40011000u + 4u;
    case 3:
        return 0x40004800u + 4u;
    case 6:
        return 0x40011400u + 4u;
    default:
        return 0;
    }
}

void hk_serial_reset_all()
{
    SerialDriver *const drivers[3] = {&SD1, &SD3, &SD6};
    for (SerialDriver *sdp : drivers) {
        // Saved because the whole object is cleared next. That also nulls the channel's owner, so
        // the next start or attach sets the channel up again.
        const uint8_t instance = sdp->instance;
        HK_SerialWire *const wire = sdp->wire;
        *sdp = SerialDriver{};
        sdp->instance = instance;
        sdp->wire = wire;
    }
}

void hk_serial_attach_wire(SerialDriver *sdp, HK_SerialWire *wire)
{
    ensure_channel(sdp);
    sdp->wire = wire;
}

void sdStart(SerialDriver *sdp, const SerialConfig *config)
{
    ensure_channel(sdp);
    chSysLock();
    sdp->config = *config;
    sdp->state = HK_SerialState::READY;
    if (sdp->wire != nullptr) {
        sdp->wire->started(sdp);
        // Bytes written while the driver was stopped did not reach the wire through output_notify,
        // so it is told about them here, after started has shown it the configuration.
        if (sdp->chn.oq.count > 0) {
            sdp->wire->output_ready(sdp);
        }
    }
    chSysUnlock();
}

void sdStop(SerialDriver *sdp)
{
    ensure_channel(sdp);
    chSysLock();
    // The wire hears of the stop before the queues are emptied, and not again if the driver is
    // already stopped.
    if (sdp->state == HK_SerialState::READY && sdp->wire != nullptr) {
        sdp->wire->stopped(sdp);
    }
    sdp->state = HK_SerialState::STOP;
    hk_queue_resetI(&sdp->chn.oq);
    hk_queue_resetI(&sdp->chn.iq);
    sdp->usart_sr = USART_SR_TC | USART_SR_TXE;
    chSysUnlock();
}

void hk_usart_read_drI(SerialDriver *sdp)
{
    sdp->usart_sr &= ~USART_SR_IDLE;
}

void sdIncomingDataI(SerialDriver *sdp, uint8_t b, bool parity_error)
{
    if (sdp->state != HK_SerialState::READY) {
        return;
    }
    if (parity_error) {
        chEvtBroadcastFlagsI(&sdp->chn.event, SD_PARITY_ERROR);
        return;
    }
    // A full queue loses the new byte and keeps the old ones. The time stamp below is then left
    // alone, so it still belongs to the newest stored byte.
    if (!hk_queue_putI(&sdp->chn.iq, b)) {
        chEvtBroadcastFlagsI(&sdp->chn.event, SD_OVERRUN_ERROR);
        return;
    }
    sdp->rx_last_us = chVTGetTimeStampI();
    chEvtBroadcastFlagsI(&sdp->chn.event, CHN_INPUT_AVAILABLE);
}

bool sdRequestDataI(SerialDriver *sdp, uint8_t *b)
{
    if (sdp->state != HK_SerialState::READY) {
        return false;
    }
    if (hk_queue_getI(&sdp->chn.oq, b)) {
        return true;
    }
    // Only TXE is set: the last byte may still be shifting out, and TC waits for
    // sdTransmissionEndI.
    sdp->usart_sr |= USART_SR_TXE;
    chEvtBroadcastFlagsI(&sdp->chn.event, CHN_OUTPUT_EMPTY);
    return false;
}

void sdTransmissionEndI(SerialDriver *sdp)
{
    // More bytes may have been queued while the last one was shifting out; then the transmission
    // has not ended and nothing is reported.
    if (sdp->chn.oq.count == 0) {
        sdp->usart_sr |= USART_SR_TC | USART_SR_TXE;
        chEvtBroadcastFlagsI(&sdp->chn.event, CHN_OUTPUT_EMPTY | CHN_TRANSMISSION_END);
    }
}

void sdLineIdleI(SerialDriver *sdp)
{
    if (sdp->state != HK_SerialState::READY) {
        return;
    }
    sdp->usart_sr |= USART_SR_IDLE;
    if ((sdp->config.cr1 & USART_CR1_IDLEIE) != 0 && sdp->config.idle_cb != nullptr) {
        sdp->config.idle_cb(sdp);
    }
}
