/*
 * Keeps the serial port's link state in step with the USB device and decides when queued output
 * may leave. sduObjectInit comes first, then sduStart ties port and device together; the bus event
 * hooks change configured and broadcast it to listeners. The start-of-frame hook only raises
 * in_pending; the USB driver's bulk IN function takes the bytes and clears it.
 */
#include "platform/usb/HK_SerialUSB.hpp"

SerialUSBDriver SDU1 = {};

void sduObjectInit(SerialUSBDriver *sdup)
{
    hk_channel_init(&sdup->chn, nullptr, sdup);
    sdup->state = HK_SDUState::STOP;
    sdup->config = nullptr;
    sdup->configured = false;
    sdup->in_pending = false;
}

void sduStart(SerialUSBDriver *sdup, const SerialUSBConfig *config)
{
    chSysLock();
    sdup->config = config;
    config->usbp->serial = sdup;
    sdup->state = HK_SDUState::READY;
    chSysUnlock();
}

void sduStop(SerialUSBDriver *sdup)
{
    chSysLock();
    if (sdup->config != nullptr) {
        sdup->config->usbp->serial = nullptr;
    }
    sdup->state = HK_SDUState::STOP;
    sdup->configured = false;
    sdup->in_pending = false;
    hk_queue_resetI(&sdup->chn.iq);
    hk_queue_resetI(&sdup->chn.oq);
    chSysUnlock();
}

void sduConfigureHookI(SerialUSBDriver *sdup)
{
    sdup->configured = true;
    chEvtBroadcastFlagsI(&sdup->chn.event, CHN_CONNECTED);
}

void sduSuspendHookI(SerialUSBDriver *sdup)
{
    // Without a connection no disconnect is broadcast, so repeated suspends report it once.
    if (sdup->configured) {
        chEvtBroadcastFlagsI(&sdup->chn.event, CHN_DISCONNECTED);
    }
    sdup->configured = false;
    sdup->in_pending = false;
}

void sduWakeupHookI(SerialUSBDriver *sdup)
{
    // A device that wakes up unconfigured leaves the port disconnected.
    if (sdup->config != nullptr && sdup->config->usbp->state == USB_ACTIVE) {
        sdup->configured = true;
        chEvtBroadcastFlagsI(&sdup->chn.event, CHN_CONNECTED);
    }
}

void sduSOFHookI(SerialUSBDriver *sdup)
{
    if (sdup->state == HK_SDUState::READY && sdup->configured && sdup->chn.oq.count > 0) {
        sdup->in_pending = true;
    }
}

bool sduRequestsHook(USBDriver *usbp)
{
    (void)usbp;
    return false;
}
