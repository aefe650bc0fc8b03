// HK_USBDriver: the full-speed USB device controller (OTG1) as the board
// port drives it: start with the board's callbacks (events, descriptors,
// class requests, start-of-frame), soft disconnect and reconnect, endpoint
// set-up and the control transfer's data stage.
//
// The bus side (hk_usb_bus_* below) is what the host controller does to the
// device: on the chip the OTG FS interrupt handler (HK_OtgFsArm.cpp) feeds
// it; on the host the simulator's USB host model calls it from interrupt
// context. It answers the standard requests of the USB device framework
// itself after offering each request to the board's requests hook:
// GET_STATUS, CLEAR_FEATURE and SET_FEATURE (endpoint halt),
// SET_ADDRESS (0-127), GET_DESCRIPTOR (through the board's callback),
// GET_CONFIGURATION, SET_CONFIGURATION (0 or the configuration descriptor's
// value), GET_INTERFACE and SET_INTERFACE (alternate setting 0 of an
// interface of the configuration). Anything else, and any request invalid
// in the device's state, is stalled and changes nothing. Bulk data goes to
// and from the serial-over-USB driver.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"

#include <cstddef>
#include <cstdint>

struct USBDriver;
struct SerialUSBDriver;

enum usbevent_t : uint8_t {
    USB_EVENT_RESET = 0,
    USB_EVENT_ADDRESS,
    USB_EVENT_CONFIGURED,
    USB_EVENT_UNCONFIGURED,
    USB_EVENT_SUSPEND,
    USB_EVENT_WAKEUP,
    USB_EVENT_STALLED,
};

enum usbstate_t : uint8_t {
    USB_STOP = 0, // controller off
    USB_READY,    // started, not yet addressed
    USB_SELECTED, // address set
    USB_ACTIVE,   // configured by the host
    USB_SUSPENDED,
};

// Descriptor types and standard request codes (USB 2.0, chapter 9).
constexpr uint8_t USB_DESCRIPTOR_DEVICE = 1;
constexpr uint8_t USB_DESCRIPTOR_CONFIGURATION = 2;
constexpr uint8_t USB_DESCRIPTOR_STRING = 3;
constexpr uint8_t USB_REQ_GET_STATUS = 0;
constexpr uint8_t USB_REQ_CLEAR_FEATURE = 1;
constexpr uint8_t USB_REQ_SET_FEATURE = 3;
constexpr uint8_t USB_REQ_SET_ADDRESS = 5;
constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 6;
constexpr uint8_t USB_REQ_GET_CONFIGURATION = 8;
constexpr uint8_t USB_REQ_SET_CONFIGURATION = 9;
constexpr uint8_t USB_REQ_GET_INTERFACE = 10;
constexpr uint8_t USB_REQ_SET_INTERFACE = 11;
constexpr uint16_t USB_FEATURE_ENDPOINT_HALT = 0;
// bmRequestType fields.
constexpr uint8_t USB_RTYPE_DIR_DEV2HOST = 0x80;
constexpr uint8_t USB_RTYPE_TYPE_MASK = 0x60;
constexpr uint8_t USB_RTYPE_TYPE_STANDARD = 0x00;
constexpr uint8_t USB_RTYPE_TYPE_CLASS = 0x20;
constexpr uint8_t USB_RTYPE_RECIPIENT_MASK = 0x1F;
constexpr uint8_t USB_RTYPE_RECIPIENT_DEVICE = 0x00;
constexpr uint8_t USB_RTYPE_RECIPIENT_INTERFACE = 0x01;
constexpr uint8_t USB_RTYPE_RECIPIENT_ENDPOINT = 0x02;

struct USBDescriptor {
    size_t ud_size;
    const uint8_t *ud_string;
};

using usbeventcb_t = void (*)(USBDriver *usbp, usbevent_t event);
using usbgetdescriptor_t = const USBDescriptor *(*)(USBDriver *usbp, uint8_t dtype, uint8_t dindex,
                                                    uint16_t lang);
using usbreqhandler_t = bool (*)(USBDriver *usbp);
using usbcallback_t = void (*)(USBDriver *usbp);

struct USBConfig {
    usbeventcb_t event_cb;
    usbgetdescriptor_t get_descriptor_cb;
    usbreqhandler_t requests_hook_cb; // true: request handled
    usbcallback_t sof_cb;
};

enum usbepmode_t : uint8_t { USB_EP_MODE_TYPE_BULK = 2, USB_EP_MODE_TYPE_INTR = 3 };
struct USBEndpointConfig {
    usbepmode_t ep_mode;
    uint16_t in_maxsize;  // 0: no IN direction
    uint16_t out_maxsize; // 0: no OUT direction
};

constexpr uint8_t USB_MAX_ENDPOINTS = 4;

struct USBDriver {
    usbstate_t state;
    const USBConfig *config;
    bool connected; // pull-up on D+ (soft connect)
    uint8_t address;
    uint8_t configuration;
    uint8_t setup[8]; // the current control request
    uint8_t *ep0_buf; // data stage set by usbSetupTransfer
    size_t ep0_n;
    usbcallback_t ep0_endcb;
    const USBEndpointConfig *epc[USB_MAX_ENDPOINTS];
    uint8_t halted_in;       // bit ep: IN endpoint halted (stalls)
    uint8_t halted_out;      // bit ep: OUT endpoint halted
    SerialUSBDriver *serial; // the serial-over-USB driver on EP1/EP2
};

extern USBDriver USBD1;

// Starts the controller with config (borrowed, must outlive the driver).
void usbStart(USBDriver *usbp, const USBConfig *config);
void usbStop(USBDriver *usbp);
// Soft disconnect and connect: the host sees the device go and come.
void usbDisconnectBus(USBDriver *usbp);
void usbConnectBus(USBDriver *usbp);
// Enables endpoint ep (1..3) with epcp (borrowed). I-class.
void usbInitEndpointI(USBDriver *usbp, uint8_t ep, const USBEndpointConfig *epcp);

// The controller under the driver: on the chip the OTG FS registers
// (HK_OtgFsArm.cpp), on the host nothing (host/HK_UsbPortHost.cpp; the host
// model calls the bus side directly). Called by the functions above with
// the driver's state already updated.
void hk_usb_port_start(USBDriver *usbp);
void hk_usb_port_stop(USBDriver *usbp);
void hk_usb_port_connect(USBDriver *usbp, bool connected);
// I-class: endpoint ep configured (epcp non-null) for the host's traffic.
void hk_usb_port_endpoint_enable(USBDriver *usbp, uint8_t ep, const USBEndpointConfig *epcp);
// From the requests hook: the data stage of the current control request
// uses buf (n bytes), and cb runs when it is over. Interrupt context.
void usbSetupTransfer(USBDriver *usbp, uint8_t *buf, size_t n, usbcallback_t cb);
usbstate_t usbGetDriverStateI(const USBDriver *usbp);

// Bus side, interrupt context (the host model on the host).
// A bus reset: back to READY, address 0, USB_EVENT_RESET.
void hk_usb_bus_reset(USBDriver *usbp);
// One control transfer. setup is the 8-byte request; for a host-to-device
// data stage data holds wLength bytes, for device-to-host data receives up
// to *len (in: its capacity) bytes. Returns false for a stall.
bool hk_usb_bus_control(USBDriver *usbp, const uint8_t setup[8], uint8_t *data, size_t *len);
void hk_usb_bus_sof(USBDriver *usbp);
void hk_usb_bus_suspend(USBDriver *usbp);
void hk_usb_bus_wakeup(USBDriver *usbp);
// One bulk OUT packet for endpoint ep; false when the device refused it
// (NAK: the host sends it again later).
bool hk_usb_bus_bulk_out(USBDriver *usbp, uint8_t ep, const uint8_t *data, size_t n);
// One bulk IN packet from endpoint ep into buf (up to max bytes); the count.
size_t hk_usb_bus_bulk_in(USBDriver *usbp, uint8_t ep, uint8_t *buf, size_t max);
