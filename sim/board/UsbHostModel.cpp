/*
 * Plays the host side of a USB link against the device driver, driven by one frame event that
 * schedules itself again. Each frame brings the cable and power state up to date, enumerates a
 * device that is present but not yet known, sends the start-of-frame and then moves bulk packets,
 * IN before OUT. The cable, power and send() calls change only flags or the byte queue, which the
 * next frame picks up, whereas control transfers go to the driver at once. Nothing moves by frames
 * until start() has run.
 */
#include "sim/board/UsbHostModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

#include <cstdio>

namespace sim {

namespace {

constexpr uint8_t CDC_SET_LINE_CODING = 0x20;
constexpr uint8_t CDC_GET_LINE_CODING = 0x21;
constexpr uint8_t CDC_SET_CONTROL_LINE_STATE = 0x22;
constexpr uint8_t RTYPE_CLASS_INTERFACE_OUT = 0x21;
constexpr uint8_t RTYPE_CLASS_INTERFACE_IN = 0xA1;
constexpr uint8_t RTYPE_STANDARD_DEVICE_IN = 0x80;
constexpr uint8_t RTYPE_STANDARD_DEVICE_OUT = 0x00;
constexpr uint8_t DEVICE_ADDRESS = 5;
constexpr uint8_t BULK_EP = 1;

} // namespace

UsbHostModel::UsbHostModel(USBDriver *usbp, uint32_t terminal_baud)
    : _usbp(usbp), _terminal_baud(terminal_baud)
{
}

void UsbHostModel::start()
{
    // The first frame comes one period from now. Since frame() schedules its own successor, a
    // second call would add a second chain and double the frame rate.
    HK_HostKernel::schedule_event(HK_HostKernel::now_us() + FRAME_US, "usb sof",
                                  [this] { frame(); });
}

void UsbHostModel::send(const uint8_t *data, size_t n)
{
    _out.insert(_out.end(), data, data + n);
}

void UsbHostModel::disconnect()
{
    _plugged = false;
}

void UsbHostModel::reconnect()
{
    _plugged = true;
}

void UsbHostModel::suspend()
{
    _want_suspended = true;
}

void UsbHostModel::wakeup()
{
    _want_suspended = false;
}

void UsbHostModel::apply_bus_state()
{
    // Clearing both flags makes a replugged device start unsuspended; a suspend still wanted is
    // then applied in the frame after the new enumeration.
    if (!_plugged && _enumerated) {
        // The cable is out: the device sees the bus go quiet.
        hk_usb_bus_suspend(_usbp);
        _enumerated = false;
        _suspended = false;
    }
    // Only a difference is acted on, so a suspend() and wakeup() between two frames cancel out and
    // the driver sees neither.
    if (_enumerated && _want_suspended != _suspended) {
        _suspended = _want_suspended;
        if (_suspended) {
            hk_usb_bus_suspend(_usbp);
        } else {
            hk_usb_bus_wakeup(_usbp);
        }
    }
}

bool UsbHostModel::control(uint8_t rtype, uint8_t req, uint16_t value, uint16_t index,
                           uint8_t *data, size_t *len)
{
    // The 16-bit fields of a setup packet go low byte first: value 0x0100 becomes 00 01.
    const uint8_t setup[8] = {rtype,
                              req,
                              uint8_t(value & 0xFF),
                              uint8_t(value >> 8),
                              uint8_t(index & 0xFF),
                              uint8_t(index >> 8),
                              uint8_t(*len & 0xFF),
                              uint8_t(*len >> 8)};
    return hk_usb_bus_control(_usbp, setup, data, len);
}

bool UsbHostModel::read_descriptor(uint8_t type, uint8_t index, std::vector<uint8_t> &out)
{
    uint8_t buf[255];
    size_t len = sizeof(buf);
    // String 0 is the list of languages itself and is asked for with language 0; the other strings
    // are asked for in US English.
    const uint16_t lang = type == USB_DESCRIPTOR_STRING && index != 0 ? 0x0409 : 0;
    if (!control(RTYPE_STANDARD_DEVICE_IN, USB_REQ_GET_DESCRIPTOR, uint16_t((type << 8) | index),
                 lang, buf, &len)) {
        return false;
    }
    out.assign(buf, buf + len);
    return true;
}

// Gives up at the first request that fails; frame() then leaves _enumerated false and begins again
// with a bus reset in the next frame.
bool UsbHostModel::enumerate()
{
    hk_usb_bus_reset(_usbp);
    std::vector<uint8_t> d;
    if (!read_descriptor(USB_DESCRIPTOR_DEVICE, 0, _device_desc) ||
        !read_descriptor(USB_DESCRIPTOR_CONFIGURATION, 0, _config_desc)) {
        return false;
    }
    for (uint8_t i = 0; i < 4; i++) {
        if (!read_descriptor(USB_DESCRIPTOR_STRING, i, d) || d.size() < 2) {
            return false;
        }
        std::string s;
        // Skips the length and type bytes, then walks 16-bit units, low byte first. Language bytes
        // 09 04 become "0409"; for the other strings the low byte alone is kept, which is enough
        // for ASCII. An odd last byte is ignored.
        for (size_t k = 2; k + 1 < d.size(); k += 2) {
            if (i == 0) {
                char hex[8];
                snprintf(hex, sizeof(hex), "%02X%02X", d[k + 1], d[k]);
                s += hex;
            } else {
                s += char(d[k]);
            }
        }
        _strings[i] = s;
    }
    size_t len = 0;
    if (!control(RTYPE_STANDARD_DEVICE_OUT, USB_REQ_SET_ADDRESS, DEVICE_ADDRESS, 0, nullptr,
                 &len) ||
        !control(RTYPE_STANDARD_DEVICE_OUT, USB_REQ_SET_CONFIGURATION, 1, 0, nullptr, &len)) {
        return false;
    }
    if (!set_line_coding(_terminal_baud)) {
        return false;
    }
    len = 0;
    // Value 3 sets both DTR and RTS, as a host does when a terminal opens the port.
    return control(RTYPE_CLASS_INTERFACE_OUT, CDC_SET_CONTROL_LINE_STATE, 3, 0, nullptr, &len);
}

bool UsbHostModel::set_line_coding(uint32_t baud)
{
    // The rate goes low byte first, 115200 (0x1C200) as 00 C2 01 00, followed by one stop bit, no
    // parity and 8 data bits.
    uint8_t lc[7] = {
        uint8_t(baud), uint8_t(baud >> 8), uint8_t(baud >> 16), uint8_t(baud >> 24), 0, 0, 8};
    size_t len = sizeof(lc);
    return control(RTYPE_CLASS_INTERFACE_OUT, CDC_SET_LINE_CODING, 0, 0, lc, &len) &&
           len == sizeof(lc);
}

uint32_t UsbHostModel::get_line_coding()
{
    uint8_t lc[7] = {};
    size_t len = sizeof(lc);
    if (!control(RTYPE_CLASS_INTERFACE_IN, CDC_GET_LINE_CODING, 0, 0, lc, &len) ||
        len != sizeof(lc)) {
        return 0;
    }
    return uint32_t(lc[0]) | (uint32_t(lc[1]) << 8) | (uint32_t(lc[2]) << 16) |
           (uint32_t(lc[3]) << 24);
}

void UsbHostModel::frame()
{
    _frames++;
    // The next frame is scheduled before any work, so that the early returns below cannot end the
    // chain.
    HK_HostKernel::schedule_event(HK_HostKernel::now_us() + FRAME_US, "usb sof",
                                  [this] { frame(); });
    apply_bus_state();
    const bool device_there = _plugged && _usbp->connected && _usbp->state != USB_STOP;
    if (!device_there) {
        _enumerated = false;
        return;
    }
    if (_suspended) {
        return;
    }
    if (!_enumerated) {
        // On success the same frame goes on to the start-of-frame and bulk data; on failure it
        // ends here.
        _enumerated = enumerate();
        if (!_enumerated) {
            return;
        }
        _enumerations++;
    }
    hk_usb_bus_sof(_usbp);
    for (unsigned p = 0; p < PACKETS_PER_FRAME && _terminal_open; p++) {
        uint8_t buf[64];
        // Asked for a full packet before taking one, because a packet once taken from the device
        // cannot be put back.
        if (_ready && !_ready(sizeof(buf))) {
            break;
        }
        const size_t n = hk_usb_bus_bulk_in(_usbp, BULK_EP, buf, sizeof(buf));
        if (n == 0) {
            break;
        }
        if (_sink) {
            _sink(buf, n);
        }
    }
    for (unsigned p = 0; p < PACKETS_PER_FRAME && !_out.empty(); p++) {
        uint8_t buf[64];
        size_t n = 0;
        // Copies without removing, so a refused packet stays queued in order. With 130 bytes
        // waiting, the packets carry 64, 64 and 2.
        while (n < sizeof(buf) && n < _out.size()) {
            buf[n] = _out[n];
            n++;
        }
        if (!hk_usb_bus_bulk_out(_usbp, BULK_EP, buf, n)) {
            break; // NAK: the same packet goes again next frame
        }
        _out.erase(_out.begin(), _out.begin() + long(n));
    }
}

} // namespace sim
