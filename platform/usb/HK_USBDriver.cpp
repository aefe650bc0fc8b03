#include "platform/usb/HK_USBDriver.hpp"

#include "platform/usb/HK_SerialUSB.hpp"

#include <cstring>

USBDriver USBD1 = {};

namespace
{

void raise_event(USBDriver *usbp, usbevent_t event)
{
    if (usbp->config != nullptr && usbp->config->event_cb != nullptr) {
        usbp->config->event_cb(usbp, event);
    }
}

// GET_DESCRIPTOR: the board's descriptor, cut to what the host asked for.
bool get_descriptor(USBDriver *usbp, uint8_t *data, size_t *len)
{
    const uint16_t lang = uint16_t(usbp->setup[4] | (usbp->setup[5] << 8));
    const USBDescriptor *d = usbp->config->get_descriptor_cb(usbp, usbp->setup[3],
                                                             usbp->setup[2], lang);
    if (d == nullptr || d->ud_string == nullptr) {
        return false;
    }
    const size_t wlength = size_t(usbp->setup[6] | (usbp->setup[7] << 8));
    size_t n = d->ud_size < wlength ? d->ud_size : wlength;
    n = n < *len ? n : *len;
    memcpy(data, d->ud_string, n);
    *len = n;
    return true;
}

bool standard_request(USBDriver *usbp, uint8_t *data, size_t *len)
{
    switch (usbp->setup[1]) {
    case USB_REQ_GET_DESCRIPTOR:
        return get_descriptor(usbp, data, len);
    case USB_REQ_SET_ADDRESS:
        usbp->address = usbp->setup[2];
        usbp->state = USB_SELECTED;
        *len = 0;
        raise_event(usbp, USB_EVENT_ADDRESS);
        return true;
    case USB_REQ_SET_CONFIGURATION:
        usbp->configuration = usbp->setup[2];
        *len = 0;
        if (usbp->configuration == 0) {
            usbp->state = USB_SELECTED;
            raise_event(usbp, USB_EVENT_UNCONFIGURED);
        } else {
            usbp->state = USB_ACTIVE;
            raise_event(usbp, USB_EVENT_CONFIGURED);
        }
        return true;
    case USB_REQ_GET_CONFIGURATION:
        if (*len < 1) {
            return false;
        }
        data[0] = usbp->configuration;
        *len = 1;
        return true;
    default:
        return false;
    }
}

} // namespace

void usbStart(USBDriver *usbp, const USBConfig *config)
{
    chSysLock();
    usbp->config = config;
    usbp->state = USB_READY;
    usbp->address = 0;
    usbp->configuration = 0;
    chSysUnlock();
}

void usbStop(USBDriver *usbp)
{
    chSysLock();
    usbp->state = USB_STOP;
    usbp->connected = false;
    memset(usbp->epc, 0, sizeof(usbp->epc));
    chSysUnlock();
}

void usbDisconnectBus(USBDriver *usbp)
{
    usbp->connected = false;
}

void usbConnectBus(USBDriver *usbp)
{
    usbp->connected = true;
}

void usbInitEndpointI(USBDriver *usbp, uint8_t ep, const USBEndpointConfig *epcp)
{
    if (ep > 0 && ep < USB_MAX_ENDPOINTS) {
        usbp->epc[ep] = epcp;
    }
}

void usbSetupTransfer(USBDriver *usbp, uint8_t *buf, size_t n, usbcallback_t cb)
{
    usbp->ep0_buf = buf;
    usbp->ep0_n = n;
    usbp->ep0_endcb = cb;
}

usbstate_t usbGetDriverStateI(const USBDriver *usbp)
{
    return usbp->state;
}

void hk_usb_bus_reset(USBDriver *usbp)
{
    if (usbp->state == USB_STOP || !usbp->connected) {
        return;
    }
    usbp->state = USB_READY;
    usbp->address = 0;
    usbp->configuration = 0;
    memset(usbp->epc, 0, sizeof(usbp->epc));
    raise_event(usbp, USB_EVENT_RESET);
}

bool hk_usb_bus_control(USBDriver *usbp, const uint8_t setup[8], uint8_t *data, size_t *len)
{
    if (usbp->state == USB_STOP || !usbp->connected || usbp->config == nullptr) {
        return false;
    }
    memcpy(usbp->setup, setup, 8);
    usbp->ep0_buf = nullptr;
    usbp->ep0_n = 0;
    usbp->ep0_endcb = nullptr;
    if (usbp->config->requests_hook_cb != nullptr && usbp->config->requests_hook_cb(usbp)) {
        const bool to_host = (setup[0] & USB_RTYPE_DIR_DEV2HOST) != 0;
        const size_t wlength = size_t(setup[6] | (setup[7] << 8));
        size_t n = usbp->ep0_n < wlength ? usbp->ep0_n : wlength;
        if (to_host) {
            n = n < *len ? n : *len;
            if (n > 0) {
                memcpy(data, usbp->ep0_buf, n);
            }
        } else {
            n = n < *len ? n : *len;
            if (n > 0) {
                memcpy(usbp->ep0_buf, data, n);
            }
        }
        *len = n;
        if (usbp->ep0_endcb != nullptr) {
            usbp->ep0_endcb(usbp);
        }
        return true;
    }
    return standard_request(usbp, data, len);
}

void hk_usb_bus_sof(USBDriver *usbp)
{
    if (usbp->state == USB_STOP || !usbp->connected) {
        return;
    }
    if (usbp->config != nullptr && usbp->config->sof_cb != nullptr) {
        usbp->config->sof_cb(usbp);
    }
}

void hk_usb_bus_suspend(USBDriver *usbp)
{
    if (usbp->state == USB_STOP) {
        return;
    }
    usbp->state = USB_SUSPENDED;
    raise_event(usbp, USB_EVENT_SUSPEND);
}

void hk_usb_bus_wakeup(USBDriver *usbp)
{
    if (usbp->state != USB_SUSPENDED) {
        return;
    }
    usbp->state = usbp->configuration != 0 ? USB_ACTIVE : USB_READY;
    raise_event(usbp, USB_EVENT_WAKEUP);
}

bool hk_usb_bus_bulk_out(USBDriver *usbp, uint8_t ep, const uint8_t *data, size_t n)
{
    SerialUSBDriver *sdup = usbp->serial;
    if (usbp->state != USB_ACTIVE || ep >= USB_MAX_ENDPOINTS || usbp->epc[ep] == nullptr ||
        sdup == nullptr || sdup->config == nullptr || ep != sdup->config->bulk_out ||
        !sdup->configured || n > SDU_PACKET_BYTES) {
        return false;
    }
    if (hk_queue_emptyI(&sdup->chn.iq) < n) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        (void)hk_queue_putI(&sdup->chn.iq, data[i]);
    }
    if (n > 0) {
        chEvtBroadcastFlagsI(&sdup->chn.event, CHN_INPUT_AVAILABLE);
    }
    return true;
}

size_t hk_usb_bus_bulk_in(USBDriver *usbp, uint8_t ep, uint8_t *buf, size_t max)
{
    SerialUSBDriver *sdup = usbp->serial;
    if (usbp->state != USB_ACTIVE || ep >= USB_MAX_ENDPOINTS || usbp->epc[ep] == nullptr ||
        sdup == nullptr || sdup->config == nullptr || ep != sdup->config->bulk_in ||
        !sdup->in_pending) {
        return 0;
    }
    size_t n = 0;
    const size_t limit = max < SDU_PACKET_BYTES ? max : SDU_PACKET_BYTES;
    while (n < limit && hk_queue_getI(&sdup->chn.oq, &buf[n])) {
        n++;
    }
    if (sdup->chn.oq.count == 0) {
        sdup->in_pending = false;
        chEvtBroadcastFlagsI(&sdup->chn.event, CHN_OUTPUT_EMPTY);
    }
    return n;
}
