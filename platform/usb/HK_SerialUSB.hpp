// HK_SerialUSB: the serial-over-USB driver (CDC data on bulk endpoints
// 1 IN/OUT, notifications on interrupt endpoint 2 IN) with the same channel
// interface as the USART driver, so the board's serial port drives both the
// same way.
//
// Bytes written go to the output queue and leave in 64-byte IN packets when
// the start-of-frame hook (every millisecond) or a flush pushes them; OUT
// packets from the host land in the input queue while there is room for a
// whole packet (else they are refused and the host retries).
#pragma once

#include "platform/serial/HK_Channel.hpp"
#include "platform/usb/HK_USBDriver.hpp"

struct SerialUSBConfig {
    USBDriver *usbp;
    uint8_t bulk_in;
    uint8_t bulk_out;
    uint8_t int_in;
};

enum class HK_SDUState : uint8_t { UNINIT, STOP, READY };

struct SerialUSBDriver {
    HK_Channel chn;
    HK_SDUState state;
    const SerialUSBConfig *config;
    bool configured; // the host configured the device
    bool in_pending; // bytes pushed for the host to take
};

extern SerialUSBDriver SDU1;

constexpr uint16_t SDU_PACKET_BYTES = 64;

void sduObjectInit(SerialUSBDriver *sdup);
// Binds the driver to its USB device. Thread context.
void sduStart(SerialUSBDriver *sdup, const SerialUSBConfig *config);
void sduStop(SerialUSBDriver *sdup);
// Event hooks, interrupt context.
void sduConfigureHookI(SerialUSBDriver *sdup);
void sduSuspendHookI(SerialUSBDriver *sdup);
void sduWakeupHookI(SerialUSBDriver *sdup);
// Pushes buffered IN data (every start-of-frame and on flush).
void sduSOFHookI(SerialUSBDriver *sdup);
// The driver's standard class requests (none beyond what the board hook
// handles); false.
bool sduRequestsHook(USBDriver *usbp);
