#include "board_port/usbcfg.hpp"

#include <cstring>

namespace ChibiOS {

namespace {

constexpr uint8_t lo(uint16_t v)
{
    return uint8_t(v & 0xFF);
}
constexpr uint8_t hi(uint16_t v)
{
    return uint8_t(v >> 8);
}

// String descriptor: 2 bytes of header and up to 99 UTF-16LE code units.
constexpr size_t STRING_DESCRIPTOR_BYTES = 2 * (USB_STRING_MAX_CHARS + 1);

const uint8_t language_string[4] = {4, USB_DESCRIPTOR_STRING, 0x09, 0x04}; // US English

uint8_t string_data[3][STRING_DESCRIPTOR_BYTES];
USBDescriptor string_descriptors[4] = {
    {sizeof(language_string), language_string},
    {0, nullptr},
    {0, nullptr},
    {0, nullptr},
};

const USBDescriptor device_descriptor = {sizeof(usb_device_descriptor_data),
                                         usb_device_descriptor_data};
const USBDescriptor config_descriptor = {sizeof(usb_config_descriptor_data),
                                         usb_config_descriptor_data};

// CDC line coding: rate (LE32), stop bits, parity, data bits.
const uint8_t INITIAL_LINE_CODING[7] = {0x00, 0x96, 0x00, 0x00, 0, 0, 8}; // 38400 8N1
// Written by the USB interrupt (SET_LINE_CODING's end), read by threads
// under the kernel lock.
uint8_t line_coding[7] = {0x00, 0x96, 0x00, 0x00, 0, 0, 8};
// The data stage of SET_LINE_CODING lands here, and becomes the coding
// only once all seven bytes are in.
uint8_t line_coding_rx[7];

const USBEndpointConfig ep1config = {USB_EP_MODE_TYPE_BULK, 64, 64};
const USBEndpointConfig ep2config = {USB_EP_MODE_TYPE_INTR, 8, 0};

const USBConfig usbcfg = {usb_event, get_descriptor, requests_hook, sof_handler};
const SerialUSBConfig serusbcfg = {&USBD1, 1, 1, 2};

bool initialised = false;
bool connected_seen = false;

constexpr uint8_t CDC_SET_LINE_CODING = 0x20;
constexpr uint8_t CDC_GET_LINE_CODING = 0x21;
constexpr uint8_t CDC_SET_CONTROL_LINE_STATE = 0x22;

// Appends text to out at *pos, never past limit characters.
void put_text(char *out, size_t *pos, size_t limit, const char *text)
{
    while (*text != '\0' && *pos < limit) {
        out[(*pos)++] = *text++;
    }
}

size_t count_occurrences(const char *text, const char *pattern)
{
    const size_t plen = strlen(pattern);
    size_t n = 0;
    for (const char *p = strstr(text, pattern); p != nullptr; p = strstr(p + plen, pattern)) {
        n++;
    }
    return n;
}

void build_string_descriptor(uint8_t *desc, const char *text)
{
    const size_t chars = strlen(text);
    desc[0] = uint8_t(2 * (chars + 1));
    desc[1] = USB_DESCRIPTOR_STRING;
    for (size_t i = 0; i < chars; i++) {
        desc[2 + 2 * i] = uint8_t(text[i]);
        desc[3 + 2 * i] = 0;
    }
}

// SET_LINE_CODING's data stage is over. Interrupt context: the only
// writer, and readers hold the kernel lock, which masks this interrupt.
void line_coding_received(USBDriver *usbp)
{
    (void)usbp;
    memcpy(line_coding, line_coding_rx, sizeof(line_coding));
}

} // namespace

const uint8_t usb_device_descriptor_data[USB_DEVICE_DESCRIPTOR_BYTES] = {
    18,
    USB_DESCRIPTOR_DEVICE,
    0x10,
    0x01, // USB 1.10
    0x02,
    0x00,
    0x00, // communications class
    64,   // endpoint 0 packet size
    lo(USB_VENDOR_ID),
    hi(USB_VENDOR_ID),
    lo(USB_PRODUCT_ID),
    hi(USB_PRODUCT_ID),
    0x00,
    0x02, // device release 2.00
    1,
    2,
    3, // manufacturer, product, serial strings
    1, // configurations
};

const uint8_t usb_config_descriptor_data[USB_CONFIG_DESCRIPTOR_BYTES] = {
    // Configuration: 67 bytes, 2 interfaces, value 1, self-powered, 100 mA.
    9,
    USB_DESCRIPTOR_CONFIGURATION,
    67,
    0,
    2,
    1,
    0,
    0xC0,
    50,
    // Interface 0: communication, abstract control model, AT commands.
    9,
    4,
    0,
    0,
    1,
    0x02,
    0x02,
    0x01,
    0,
    // CDC header, version 1.10.
    5,
    0x24,
    0x00,
    0x10,
    0x01,
    // Call management: no capabilities, data interface 1.
    5,
    0x24,
    0x01,
    0x00,
    0x01,
    // Abstract control management: line coding and serial state.
    4,
    0x24,
    0x02,
    0x02,
    // Union: master interface 0, slave interface 1.
    5,
    0x24,
    0x06,
    0x00,
    0x01,
    // Endpoint 2 IN, interrupt, 8 bytes, interval 255.
    7,
    5,
    0x82,
    0x03,
    8,
    0,
    0xFF,
    // Interface 1: data, 2 endpoints.
    9,
    4,
    1,
    0,
    2,
    0x0A,
    0x00,
    0x00,
    0,
    // Endpoint 1 OUT, bulk, 64 bytes.
    7,
    5,
    0x01,
    0x02,
    64,
    0,
    0,
    // Endpoint 1 IN, bulk, 64 bytes.
    7,
    5,
    0x81,
    0x02,
    64,
    0,
    0,
};

bool string_contains(const char *text, const char *pattern)
{
    return strstr(text, pattern) != nullptr;
}

void string_substitute(const char *tmpl, const uint8_t id[UNIQUE_ID_BYTES],
                       char out[USB_STRING_MAX_CHARS + 1])
{
    static const char BOARD_TAG[] = "%BOARD%";
    static const char SERIAL_TAG[] = "%SERIAL%";
    const size_t board_len = strlen(BOARD_NAME);
    const size_t serial_len = 2 * UNIQUE_ID_BYTES;
    // Every occurrence counts: a template with a tag twice grows twice.
    const size_t len =
        strlen(tmpl) + count_occurrences(tmpl, BOARD_TAG) * (board_len - (sizeof(BOARD_TAG) - 1)) +
        count_occurrences(tmpl, SERIAL_TAG) * (serial_len - (sizeof(SERIAL_TAG) - 1));
    size_t pos = 0;
    if (len > USB_STRING_MAX_CHARS) {
        put_text(out, &pos, USB_STRING_MAX_CHARS, tmpl);
        out[pos] = '\0';
        return;
    }
    char serial[2 * UNIQUE_ID_BYTES + 1];
    static const char HEX[] = "0123456789ABCDEF";
    for (uint8_t i = 0; i < UNIQUE_ID_BYTES; i++) {
        serial[2 * i] = HEX[id[i] >> 4];
        serial[2 * i + 1] = HEX[id[i] & 0xF];
    }
    serial[2 * UNIQUE_ID_BYTES] = '\0';
    const char *p = tmpl;
    while (*p != '\0' && pos < USB_STRING_MAX_CHARS) {
        if (strncmp(p, BOARD_TAG, sizeof(BOARD_TAG) - 1) == 0) {
            put_text(out, &pos, USB_STRING_MAX_CHARS, BOARD_NAME);
            p += sizeof(BOARD_TAG) - 1;
        } else if (strncmp(p, SERIAL_TAG, sizeof(SERIAL_TAG) - 1) == 0) {
            put_text(out, &pos, USB_STRING_MAX_CHARS, serial);
            p += sizeof(SERIAL_TAG) - 1;
        } else {
            out[pos++] = *p++;
        }
    }
    out[pos] = '\0';
}

void setup_usb_strings(const uint8_t id[UNIQUE_ID_BYTES])
{
    const char *templates[3] = {USB_STRING_MANUFACTURER, USB_STRING_PRODUCT, USB_STRING_SERIAL};
    for (uint8_t i = 0; i < 3; i++) {
        char text[USB_STRING_MAX_CHARS + 1];
        string_substitute(templates[i], id, text);
        build_string_descriptor(string_data[i], text);
        string_descriptors[i + 1] = {string_data[i][0], string_data[i]};
    }
}

const USBDescriptor *get_descriptor(USBDriver *usbp, uint8_t dtype, uint8_t dindex, uint16_t lang)
{
    (void)usbp;
    (void)lang;
    switch (dtype) {
    case USB_DESCRIPTOR_DEVICE:
        return &device_descriptor;
    case USB_DESCRIPTOR_CONFIGURATION:
        return &config_descriptor;
    case USB_DESCRIPTOR_STRING:
        if (dindex < 4 && string_descriptors[dindex].ud_string != nullptr) {
            return &string_descriptors[dindex];
        }
        return nullptr;
    default:
        return nullptr;
    }
}

bool requests_hook(USBDriver *usbp)
{
    const uint8_t rtype = usbp->setup[0];
    const uint8_t request = usbp->setup[1];
    const uint16_t index = uint16_t(usbp->setup[4] | (usbp->setup[5] << 8));
    const uint16_t length = uint16_t(usbp->setup[6] | (usbp->setup[7] << 8));
    const bool to_interface = (rtype & USB_RTYPE_RECIPIENT_MASK) == USB_RTYPE_RECIPIENT_INTERFACE;
    if (to_interface && request == USB_REQ_SET_INTERFACE) {
        usbSetupTransfer(usbp, nullptr, 0, nullptr);
        return true;
    }
    // The CDC requests of the communication interface, interface 0. A line
    // coding is seven bytes: a shorter or longer one is refused (stalled),
    // not merged into the old one.
    if ((rtype & USB_RTYPE_TYPE_MASK) == USB_RTYPE_TYPE_CLASS && to_interface && index == 0) {
        switch (request) {
        case CDC_SET_LINE_CODING:
            if (length != sizeof(line_coding_rx)) {
                return false;
            }
            usbSetupTransfer(usbp, line_coding_rx, sizeof(line_coding_rx), line_coding_received);
            return true;
        case CDC_GET_LINE_CODING:
            usbSetupTransfer(usbp, line_coding, sizeof(line_coding), nullptr);
            return true;
        case CDC_SET_CONTROL_LINE_STATE:
            usbSetupTransfer(usbp, nullptr, 0, nullptr);
            return true;
        default:
            break;
        }
    }
    return sduRequestsHook(usbp);
}

void usb_event(USBDriver *usbp, usbevent_t event)
{
    chSysLockFromISR();
    switch (event) {
    case USB_EVENT_RESET:
    case USB_EVENT_UNCONFIGURED:
    case USB_EVENT_SUSPEND:
        sduSuspendHookI(&SDU1);
        break;
    case USB_EVENT_CONFIGURED:
        usbInitEndpointI(usbp, serusbcfg.bulk_in, &ep1config);
        usbInitEndpointI(usbp, serusbcfg.int_in, &ep2config);
        sduConfigureHookI(&SDU1);
        break;
    case USB_EVENT_WAKEUP:
        sduWakeupHookI(&SDU1);
        break;
    default:
        break;
    }
    chSysUnlockFromISR();
}

void sof_handler(USBDriver *usbp)
{
    (void)usbp;
    chSysLockFromISR();
    sduSOFHookI(&SDU1);
    chSysUnlockFromISR();
}

void usb_initialise()
{
    if (initialised) {
        return;
    }
    initialised = true;
    sduObjectInit(&SDU1);
    sduStart(&SDU1, &serusbcfg);
    usbDisconnectBus(serusbcfg.usbp);
    chThdSleepMicroseconds(1500);
    usbStart(serusbcfg.usbp, &usbcfg);
    usbConnectBus(serusbcfg.usbp);
}

bool usb_initialised()
{
    return initialised;
}

uint32_t get_usb_baud()
{
    // The interrupt may write the coding between two of the four bytes.
    chSysLock();
    const uint32_t baud = uint32_t(line_coding[0]) | (uint32_t(line_coding[1]) << 8) |
                          (uint32_t(line_coding[2]) << 16) | (uint32_t(line_coding[3]) << 24);
    chSysUnlock();
    return baud;
}

bool usb_active()
{
    return USBD1.state == USB_ACTIVE;
}

void set_usb_connected()
{
    connected_seen = true;
}

bool usb_connected()
{
    return connected_seen;
}

void usb_reset_for_test()
{
    initialised = false;
    connected_seen = false;
    memcpy(line_coding, INITIAL_LINE_CODING, sizeof(line_coding));
    USBD1 = USBDriver{};
    SDU1 = SerialUSBDriver{};
}

} // namespace ChibiOS
