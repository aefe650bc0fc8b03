// The board's USB serial device: serial port 0, the console and the first
// ground-station link, presented to the host as a CDC abstract-control-model
// virtual serial port on the full-speed controller.
//
// This file holds what the serial-over-USB driver leaves to the board: the
// device and configuration descriptors, the identity strings (built once at
// start from templates), the class requests (line coding and control line
// state), the event and start-of-frame hooks, and the start sequence. The
// serial port on top of it is ChibiOS::UARTDriver.
#pragma once

#include "platform/usb/HK_SerialUSB.hpp"
#include "platform/usb/HK_USBDriver.hpp"

#include <cstddef>
#include <cstdint>

namespace ChibiOS {

// Board settings of the USB identity.
constexpr uint16_t USB_VENDOR_ID = 0x0483;
constexpr uint16_t USB_PRODUCT_ID = 0x5740;
constexpr const char *USB_STRING_MANUFACTURER = "Quessa";
constexpr const char *USB_STRING_PRODUCT = "TolvenF405";
constexpr const char *USB_STRING_SERIAL = "%SERIAL%";
constexpr const char *BOARD_NAME = "Quessa-TolvenF405";

constexpr size_t USB_DEVICE_DESCRIPTOR_BYTES = 18;
constexpr size_t USB_CONFIG_DESCRIPTOR_BYTES = 67;
// Expanded strings hold at most this many characters (plus a terminator).
constexpr size_t USB_STRING_MAX_CHARS = 99;
constexpr uint8_t UNIQUE_ID_BYTES = 12;

extern const uint8_t usb_device_descriptor_data[USB_DEVICE_DESCRIPTOR_BYTES];
extern const uint8_t usb_config_descriptor_data[USB_CONFIG_DESCRIPTOR_BYTES];

// Expands tmpl into out (USB_STRING_MAX_CHARS + 1 bytes): every "%BOARD%"
// becomes BOARD_NAME and every "%SERIAL%" the 12 id bytes as 24 upper-case
// hex digits, byte 0 first. When the expansion would not fit, the template
// is copied as it stands, cut to USB_STRING_MAX_CHARS. out is always
// terminated and never written past its size, whatever the template holds.
void string_substitute(const char *tmpl, const uint8_t id[UNIQUE_ID_BYTES],
                       char out[USB_STRING_MAX_CHARS + 1]);
// True when pattern occurs anywhere in text.
bool string_contains(const char *text, const char *pattern);

// Builds string descriptors 1-3 from their templates and the chip's id.
// Start-up, before usb_initialise.
void setup_usb_strings(const uint8_t id[UNIQUE_ID_BYTES]);

// Descriptor lookup for the driver: type 1 device, 2 configuration, 3
// string 0-3; null otherwise. Interrupt context.
const USBDescriptor *get_descriptor(USBDriver *usbp, uint8_t dtype, uint8_t dindex, uint16_t lang);
// Class requests the board answers (SET_INTERFACE, and the line coding
// and control line state of interface 0: class requests to another
// recipient are not its); others go to the driver's handler. A
// SET_LINE_CODING whose length is not 7 is refused. Interrupt context.
bool requests_hook(USBDriver *usbp);
// Device events: suspend, configure (endpoints 1 and 2) and wake-up hooks
// of the serial-over-USB driver, under the kernel lock. Interrupt context.
void usb_event(USBDriver *usbp, usbevent_t event);
// Every start-of-frame: pushes buffered IN data. Interrupt context.
void sof_handler(USBDriver *usbp);

// Starts the serial-over-USB driver and the controller once (soft
// disconnect, 1500 µs, start, connect); later calls do nothing. Thread
// context.
void usb_initialise();
// True once usb_initialise has run.
bool usb_initialised();
// The data rate the host last set with SET_LINE_CODING (38400 until then),
// read under the kernel lock against the interrupt. Thread context.
uint32_t get_usb_baud();
// The USB controller is configured by a host, so data can flow.
bool usb_active();
// Set by the serial port once it has seen the device configured (and kept
// until a restart); the pin driver reads it for its USB-connected input.
void set_usb_connected();
bool usb_connected();

// A restart of the firmware, and tests: forget that usb_initialise ran,
// restore the initial line coding and the device's state before any start.
// Between kernel runs only.
void usb_reset_for_test();

} // namespace ChibiOS
