// The host build's USB controller: nothing to program. The simulator's USB
// host model calls the driver's bus side (hk_usb_bus_*) directly.
#include "platform/usb/HK_USBDriver.hpp"

void hk_usb_port_start(USBDriver *usbp)
{
    (void)usbp;
}

void hk_usb_port_stop(USBDriver *usbp)
{
    (void)usbp;
}

void hk_usb_port_connect(USBDriver *usbp, bool connected)
{
    (void)usbp;
    (void)connected;
}

void hk_usb_port_endpoint_enable(USBDriver *usbp, uint8_t ep, const USBEndpointConfig *epcp)
{
    (void)usbp;
    (void)ep;
    (void)epcp;
}
