// Fuzz target: what a USB host can send to the device, through the chip
// side (HK_OtgFsDevice) on a register model of the controller and the
// driver's request handling behind it. The input is a script of host
// actions: SETUP packets (any 8 bytes), OUT packets on any endpoint, IN
// packets taken, bus resets and frames, each followed by the interrupt
// handler. Whatever arrives, the device's state must stay one the USB
// device framework allows: an address of at most 127, configuration 0 or
// the descriptor's 1, configured exactly when a configuration is set.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "platform/usb/HK_OtgFsDevice.hpp"
#include "platform/usb/HK_SerialUSB.hpp"
#include "sim/board/OtgFsModel.hpp"

// The kernel and queue calls the driver links against; without a serial
// driver attached the bulk paths never reach them.
void chSysLock() {}
void chSysUnlock() {}
void chEvtBroadcastFlagsI(event_source_t *, eventflags_t) {}
bool hk_queue_putI(HK_ByteQueue *, uint8_t)
{
    return false;
}
bool hk_queue_getI(HK_ByteQueue *, uint8_t *)
{
    return false;
}
uint16_t hk_queue_emptyI(const HK_ByteQueue *)
{
    return 0;
}
void hk_usb_port_start(USBDriver *) {}
void hk_usb_port_stop(USBDriver *) {}
void hk_usb_port_connect(USBDriver *, bool) {}
void hk_usb_port_endpoint_enable(USBDriver *, uint8_t, const USBEndpointConfig *) {}

namespace {

// A CDC-like device: 18-byte device descriptor, a 67-byte configuration
// (value 1, two interfaces, self-powered), one string.
const uint8_t DEVICE[18] = {18,   1,    0x10, 0x01, 2, 0, 0, 64, 0x83,
                            0x04, 0x40, 0x57, 0,    2, 1, 2, 3,  1};
const uint8_t CONFIG[67] = {9, 2, 67, 0, 2, 1, 0, 0xC0, 50};
const uint8_t STRING[8] = {8, 3, 'a', 0, 'b', 0, 'c', 0};
const USBDescriptor DEVICE_DESC = {sizeof(DEVICE), DEVICE};
const USBDescriptor CONFIG_DESC = {sizeof(CONFIG), CONFIG};
const USBDescriptor STRING_DESC = {sizeof(STRING), STRING};
const USBEndpointConfig EP1 = {USB_EP_MODE_TYPE_BULK, 64, 64};
const USBEndpointConfig EP2 = {USB_EP_MODE_TYPE_INTR, 8, 0};
uint8_t g_class_buf[7];

sim::OtgFsModel *g_model;
HK_OtgFsDevice *g_device;

void event(USBDriver *usbp, usbevent_t e)
{
    if (e == USB_EVENT_CONFIGURED) {
        usbInitEndpointI(usbp, 1, &EP1);
        usbInitEndpointI(usbp, 2, &EP2);
        g_device->endpoint_enable(1, &EP1);
        g_device->endpoint_enable(2, &EP2);
    }
}

const USBDescriptor *descriptor(USBDriver *, uint8_t type, uint8_t index, uint16_t)
{
    switch (type) {
    case USB_DESCRIPTOR_DEVICE:
        return &DEVICE_DESC;
    case USB_DESCRIPTOR_CONFIGURATION:
        return &CONFIG_DESC;
    case USB_DESCRIPTOR_STRING:
        return index < 4 ? &STRING_DESC : nullptr;
    default:
        return nullptr;
    }
}

bool requests(USBDriver *usbp)
{
    // A class request with a 7-byte data stage in either direction.
    if ((usbp->setup[0] & USB_RTYPE_TYPE_MASK) == USB_RTYPE_TYPE_CLASS &&
        (usbp->setup[1] == 0x20 || usbp->setup[1] == 0x21)) {
        usbSetupTransfer(usbp, g_class_buf, sizeof(g_class_buf), nullptr);
        return true;
    }
    return false;
}

void sof(USBDriver *) {}

const USBConfig CONFIG_CB = {event, descriptor, requests, sof};

void serve()
{
    for (int i = 0; i < 64 && g_model->pending(); i++) {
        g_device->serve();
    }
}

void check(const USBDriver &drv)
{
    if (drv.address > 127 || drv.configuration > 1 ||
        (drv.state == USB_ACTIVE) != (drv.configuration != 0)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sim::OtgFsModel model;
    HK_OtgFsDevice device(model);
    g_model = &model;
    g_device = &device;
    USBDriver drv = {};
    drv.config = &CONFIG_CB;
    drv.state = USB_READY;
    drv.connected = true;
    if (!device.start(&drv)) {
        return 0;
    }
    device.connect(true);
    model.bus_reset();
    serve();
    size_t pos = 0;
    while (pos < size) {
        const uint8_t op = data[pos++];
        switch (op % 6) {
        case 0:
            if (size - pos >= 8) {
                model.setup(&data[pos]);
                pos += 8;
            }
            break;
        case 1: {
            const uint8_t ep = uint8_t((op >> 3) & 3);
            const size_t n = pos < size ? (data[pos++] % 65) : 0;
            const size_t take = n < size - pos ? n : size - pos;
            (void)model.out(ep, &data[pos], take);
            pos += take;
            break;
        }
        case 2: {
            std::vector<uint8_t> packet;
            (void)model.in(uint8_t((op >> 3) & 3), packet);
            break;
        }
        case 3:
            model.start_of_frame();
            break;
        case 4:
            model.bus_reset();
            break;
        default:
            model.suspend();
            break;
        }
        serve();
        if (drv.state != USB_SUSPENDED) {
            check(drv);
        }
    }
    return 0;
}
