/*
 * Tracks a USB device's state from start through address to configuration, answers control
 * requests and moves bulk packets between the bus and the serial port's queues. Bus reset, suspend
 * and wake-up update the shared USBDriver before raising their event, so the callback sees the new
 * state. A control request goes to the board's hook first and falls through to the standard
 * requests if the hook declines. Bulk traffic passes only in USB_ACTIVE, on endpoints installed
 * with usbInitEndpointI. A bus reset empties that endpoint table, so they have to be installed
 * again after it.
 */
#include "platform/usb/HK_USBDriver.hpp"

#include "platform/usb/HK_SerialUSB.hpp"

#include <cstring>

USBDriver USBD1 = {};

namespace {

// Both the configuration and its event callback may be null; the event is then dropped.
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
    const USBDescriptor *d =
        usbp->config->get_descriptor_cb(usbp, usbp->setup[3], usbp->setup[2], lang);
    if (d == nullptr || d->ud_string == nullptr) {
        return false;
    }
    const size_t wlength = size_t(usbp->setup[6] | (usbp->setup[7] << 8));
    // The smallest of descriptor size, wLength and buffer capacity wins: a 67-byte descriptor
    // asked for with wLength 9 and room for 256 sends 9 bytes.
    size_t n = d->ud_size < wlength ? d->ud_size : wlength;
    n = n < *len ? n : *len;
    memcpy(data, d->ud_string, n);
    *len = n;
    return true;
}

uint16_t setup_word(const USBDriver *usbp, uint8_t at)
{
    // USB sends words low byte first: bytes 0x34, 0x12 give 0x1234. at may be at most 6, or the
    // read leaves the 8-byte request.
    return uint16_t(usbp->setup[at] | (usbp->setup[at + 1] << 8));
}

// The board's configuration descriptor, or null.
const uint8_t *config_descriptor(USBDriver *usbp)
{
    const USBDescriptor *d =
        usbp->config->get_descriptor_cb(usbp, USB_DESCRIPTOR_CONFIGURATION, 0, 0);
    // The callers read bytes 4 (interface count), 5 (configuration value) and 7 (attributes), so a
    // descriptor shorter than its 9-byte header counts as missing.
    return (d != nullptr && d->ud_string != nullptr && d->ud_size >= 9) ? d->ud_string : nullptr;
}

// wIndex names an interface of the configuration (only while configured).
bool interface_exists(USBDriver *usbp, uint16_t index)
{
    const uint8_t *c = config_descriptor(usbp);
    return usbp->state == USB_ACTIVE && c != nullptr && index < c[4];
}

// wIndex names endpoint 0, or (while configured) a direction of an enabled
// endpoint. Bits other than the number and direction must be 0.
bool endpoint_exists(const USBDriver *usbp, uint16_t index)
{
    const uint8_t ep = uint8_t(index & 0x0F);
    if ((index & ~uint16_t(0x8F)) != 0) {
        return false;
    }
    if (ep == 0) {
        return true;
    }
    // The range check comes before epc[ep] is read, since the number in the request can be up to
    // 15 and the table has 4 entries.
    if (usbp->state != USB_ACTIVE || ep >= USB_MAX_ENDPOINTS || usbp->epc[ep] == nullptr) {
        return false;
    }
    return (index & 0x80) != 0 ? usbp->epc[ep]->in_maxsize != 0 : usbp->epc[ep]->out_maxsize != 0;
}

// Records the halt only; the bulk functions below test these masks and pass no data while the bit
// is set. Index 0x82 selects bit 2, value 4, of halted_in.
void set_halt(USBDriver *usbp, uint16_t index, bool halt)
{
    const uint8_t bit = uint8_t(1u << (index & 0x0F));
    uint8_t &mask = (index & 0x80) != 0 ? usbp->halted_in : usbp->halted_out;
    mask = halt ? uint8_t(mask | bit) : uint8_t(mask & ~bit);
}

bool put_status(uint8_t *data, size_t *len, uint16_t status)
{
    if (*len < 2) {
        return false;
    }
    data[0] = uint8_t(status & 0xFF);
    data[1] = uint8_t(status >> 8);
    *len = 2;
    return true;
}

// The standard requests of the USB device framework. False stalls the
// request; a stalled request changes nothing.
bool standard_request(USBDriver *usbp, uint8_t *data, size_t *len)
{
    const uint8_t rtype = usbp->setup[0];
    const uint8_t recipient = rtype & USB_RTYPE_RECIPIENT_MASK;
    const bool to_host = (rtype & USB_RTYPE_DIR_DEV2HOST) != 0;
    const uint16_t value = setup_word(usbp, 2);
    const uint16_t index = setup_word(usbp, 4);
    const uint16_t length = setup_word(usbp, 6);
    if ((rtype & USB_RTYPE_TYPE_MASK) != USB_RTYPE_TYPE_STANDARD) {
        return false;
    }
    switch (usbp->setup[1]) {
    case USB_REQ_GET_STATUS:
        if (!to_host || value != 0 || length != 2) {
            return false;
        }
        if (recipient == USB_RTYPE_RECIPIENT_DEVICE && index == 0) {
            // Self-powered as the configuration's attributes say; no
            // remote wake-up.
            const uint8_t *c = config_descriptor(usbp);
            return put_status(data, len, (c != nullptr && (c[7] & 0x40) != 0) ? 1 : 0);
        }
        if (recipient == USB_RTYPE_RECIPIENT_INTERFACE && interface_exists(usbp, index)) {
            return put_status(data, len, 0);
        }
        if (recipient == USB_RTYPE_RECIPIENT_ENDPOINT && endpoint_exists(usbp, index)) {
            const uint8_t bit = uint8_t(1u << (index & 0x0F));
            const uint8_t mask = (index & 0x80) != 0 ? usbp->halted_in : usbp->halted_out;
            return put_status(data, len, (mask & bit) != 0 ? 1 : 0);
        }
        return false;
    case USB_REQ_CLEAR_FEATURE:
    case USB_REQ_SET_FEATURE:
        // Endpoint halt is the only feature of a full-speed device without
        // remote wake-up.
        if (to_host || recipient != USB_RTYPE_RECIPIENT_ENDPOINT ||
            value != USB_FEATURE_ENDPOINT_HALT || length != 0 || !endpoint_exists(usbp, index)) {
            return false;
        }
        // A halt request for endpoint 0 is accepted but not recorded, so its status stays 0.
        if ((index & 0x0F) != 0) {
            set_halt(usbp, index, usbp->setup[1] == USB_REQ_SET_FEATURE);
        }
        *len = 0;
        return true;
    case USB_REQ_GET_DESCRIPTOR:
        if (!to_host || recipient != USB_RTYPE_RECIPIENT_DEVICE) {
            return false;
        }
        return get_descriptor(usbp, data, len);
    case USB_REQ_SET_ADDRESS:
        if (to_host || recipient != USB_RTYPE_RECIPIENT_DEVICE || value > 127 || index != 0 ||
            length != 0) {
            return false;
        }
        if (usbp->configuration != 0) {
            // Addressed anew: the configuration and its endpoints are gone,
            // and the serial port must hear it.
            usbp->configuration = 0;
            usbp->halted_in = usbp->halted_out = 0;
            raise_event(usbp, USB_EVENT_UNCONFIGURED);
        }
        usbp->address = uint8_t(value);
        usbp->state = value == 0 ? USB_READY : USB_SELECTED;
        *len = 0;
        raise_event(usbp, USB_EVENT_ADDRESS);
        return true;
    case USB_REQ_SET_CONFIGURATION: {
        const uint8_t *c = config_descriptor(usbp);
        // Value 0 unconfigures and needs no descriptor. Other values are compared in full 16 bits
        // with the descriptor's configuration value, so 0x0101 does not pass as 1 and the
        // narrowing below loses nothing.
        if (to_host || recipient != USB_RTYPE_RECIPIENT_DEVICE || index != 0 || length != 0 ||
            (usbp->state != USB_SELECTED && usbp->state != USB_ACTIVE) ||
            (value != 0 && (c == nullptr || value != c[5]))) {
            return false;
        }
        usbp->configuration = uint8_t(value);
        usbp->halted_in = usbp->halted_out = 0;
        *len = 0;
        if (usbp->configuration == 0) {
            usbp->state = USB_SELECTED;
            raise_event(usbp, USB_EVENT_UNCONFIGURED);
        } else {
            usbp->state = USB_ACTIVE;
            raise_event(usbp, USB_EVENT_CONFIGURED);
        }
        return true;
    }
    case USB_REQ_GET_CONFIGURATION:
        if (!to_host || recipient != USB_RTYPE_RECIPIENT_DEVICE || value != 0 || index != 0 ||
            length != 1 || *len < 1) {
            return false;
        }
        data[0] = usbp->configuration;
        *len = 1;
        return true;
    case USB_REQ_GET_INTERFACE:
        // Every interface has only its alternate setting 0.
        if (!to_host || recipient != USB_RTYPE_RECIPIENT_INTERFACE || value != 0 || length != 1 ||
            *len < 1 || !interface_exists(usbp, index)) {
            return false;
        }
        data[0] = 0;
        *len = 1;
        return true;
    case USB_REQ_SET_INTERFACE:
        if (to_host || recipient != USB_RTYPE_RECIPIENT_INTERFACE || value != 0 || length != 0 ||
            !interface_exists(usbp, index)) {
            return false;
        }
        *len = 0;
        return true;
    default:
        return false;
    }
}

} // namespace

// Resets the driver's bookkeeping under the lock and only then starts the controller, so its first
// interrupt finds the new state. connected is not touched here; usbConnectBus sets it.
void usbStart(USBDriver *usbp, const USBConfig *config)
{
    chSysLock();
    usbp->config = config;
    usbp->state = USB_READY;
    usbp->address = 0;
    usbp->configuration = 0;
    usbp->halted_in = usbp->halted_out = 0;
    chSysUnlock();
    hk_usb_port_start(usbp);
}

void usbStop(USBDriver *usbp)
{
    hk_usb_port_stop(usbp);
    chSysLock();
    usbp->state = USB_STOP;
    usbp->connected = false;
    memset(usbp->epc, 0, sizeof(usbp->epc));
    chSysUnlock();
}

// While connected is false the reset, control and start-of-frame functions below return at once.
void usbDisconnectBus(USBDriver *usbp)
{
    usbp->connected = false;
    hk_usb_port_connect(usbp, false);
}

void usbConnectBus(USBDriver *usbp)
{
    usbp->connected = true;
    hk_usb_port_connect(usbp, true);
}

// Endpoint 0 and numbers from USB_MAX_ENDPOINTS up are ignored without a report. The table entry
// is set before the port is called, and only the pointer is kept in it.
void usbInitEndpointI(USBDriver *usbp, uint8_t ep, const USBEndpointConfig *epcp)
{
    if (ep > 0 && ep < USB_MAX_ENDPOINTS) {
        usbp->epc[ep] = epcp;
        hk_usb_port_endpoint_enable(usbp, ep, epcp);
    }
}

// Only notes the buffer; hk_usb_bus_control does the copying after the requests hook has returned.
// buf must therefore outlive the hook, so a local array there will not do.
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
    usbp->halted_in = usbp->halted_out = 0;
    // Cleared before the event, so endpoints installed by the reset callback survive.
    memset(usbp->epc, 0, sizeof(usbp->epc));
    raise_event(usbp, USB_EVENT_RESET);
}

bool hk_usb_bus_control(USBDriver *usbp, const uint8_t setup[8], uint8_t *data, size_t *len)
{
    if (usbp->state == USB_STOP || !usbp->connected || usbp->config == nullptr) {
        return false;
    }
    memcpy(usbp->setup, setup, 8);
    // Cleared for each request, so a hook that handles one without calling usbSetupTransfer gets
    // an empty data stage, not the buffer of the request before.
    usbp->ep0_buf = nullptr;
    usbp->ep0_n = 0;
    usbp->ep0_endcb = nullptr;
    if (usbp->config->requests_hook_cb != nullptr && usbp->config->requests_hook_cb(usbp)) {
        const bool to_host = (setup[0] & USB_RTYPE_DIR_DEV2HOST) != 0;
        const size_t wlength = size_t(setup[6] | (setup[7] << 8));
        // The stage is cut to the smallest of the hook's n, wLength and *len: 7 bytes offered with
        // wLength 64 and room for 64 send 7. Zero bytes skip memcpy, as ep0_buf may then be null.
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
        // Runs after the copy, so for host-to-device requests the callback finds the received
        // bytes in its buffer.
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
    // configuration is kept over the suspend; hk_usb_bus_wakeup uses it to choose the state to
    // return to. Bulk traffic stops meanwhile.
    usbp->state = USB_SUSPENDED;
    raise_event(usbp, USB_EVENT_SUSPEND);
}

void hk_usb_bus_wakeup(USBDriver *usbp)
{
    if (usbp->state != USB_SUSPENDED) {
        return;
    }
    // Set before the event because sduWakeupHookI looks for USB_ACTIVE to mark the port connected
    // again.
    usbp->state = usbp->configuration != 0 ? USB_ACTIVE : USB_READY;
    raise_event(usbp, USB_EVENT_WAKEUP);
}

bool hk_usb_bus_bulk_out(USBDriver *usbp, uint8_t ep, const uint8_t *data, size_t n)
{
    SerialUSBDriver *sdup = usbp->serial;
    if (usbp->state != USB_ACTIVE || ep >= USB_MAX_ENDPOINTS || usbp->epc[ep] == nullptr ||
        (usbp->halted_out & (1u << ep)) != 0 || sdup == nullptr || sdup->config == nullptr ||
        ep != sdup->config->bulk_out || !sdup->configured || n > SDU_PACKET_BYTES) {
        return false;
    }
    // A packet is taken whole or not at all. The host repeats a refused packet, so storing part of
    // it would duplicate those bytes: 64 bytes with room for 63 are refused.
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
    // in_pending holds queued bytes back until sduSOFHookI has run for a start-of-frame or flush.
    if (usbp->state != USB_ACTIVE || ep >= USB_MAX_ENDPOINTS || usbp->epc[ep] == nullptr ||
        (usbp->halted_in & (1u << ep)) != 0 || sdup == nullptr || sdup->config == nullptr ||
        ep != sdup->config->bulk_in || !sdup->in_pending) {
        return 0;
    }
    size_t n = 0;
    const size_t limit = max < SDU_PACKET_BYTES ? max : SDU_PACKET_BYTES;
    while (n < limit && hk_queue_getI(&sdup->chn.oq, &buf[n])) {
        n++;
    }
    // The flag stays set while bytes remain: with max 64, 150 queued bytes leave as 64, 64 and 22,
    // and the third call clears it and reports the output empty.
    if (sdup->chn.oq.count == 0) {
        sdup->in_pending = false;
        chEvtBroadcastFlagsI(&sdup->chn.event, CHN_OUTPUT_EMPTY);
    }
    return n;
}
