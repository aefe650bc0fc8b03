// UsbHostModel: the PC at the other end of the board's USB cable.
//
// Every millisecond it sends a start-of-frame. When it sees the device
// connected (soft connect) and not yet enumerated, it enumerates it as a
// host driver would: bus reset, GET_DESCRIPTOR for the device, the
// configuration and strings 0-3, SET_ADDRESS, SET_CONFIGURATION 1, then
// SET_LINE_CODING with the terminal's baud rate and SET_CONTROL_LINE_STATE.
// After each start-of-frame it takes the device's bulk IN packets (64
// bytes) for the sink and sends queued host bytes as bulk OUT packets.
// disconnect() unplugs the cable (the device goes unconfigured) and
// reconnect() plugs it in again, which enumerates it anew.
//
// Kernel context only (events and kernel threads); host threads reach
// send() through HK_HostKernel::post_from_host.
#pragma once

#include "platform/usb/HK_USBDriver.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class UsbHostModel {
public:
    using Sink = std::function<void(const uint8_t *data, size_t n)>;

    static constexpr uint32_t FRAME_US = 1000;
    // Bulk packets the host moves per direction in one frame.
    static constexpr unsigned PACKETS_PER_FRAME = 8;

    // usbp is borrowed and must outlive the model.
    explicit UsbHostModel(USBDriver *usbp, uint32_t terminal_baud = 115200);

    // Starts the frame events. Kernel context, once per kernel run.
    void start();
    void set_in_sink(Sink sink) { _sink = std::move(sink); }
    // Whether the sink takes n more bytes now; while it says no, the host
    // asks for no IN packets and the device keeps its output, as a host
    // does when the terminal's reader falls behind. Unset: always.
    using Ready = std::function<bool(size_t n)>;
    void set_in_ready(Ready ready) { _ready = std::move(ready); }
    // Bytes typed at the terminal; they reach the device in OUT packets.
    void send(const uint8_t *data, size_t n);
    // Whether a terminal has the port open: the host asks for IN data only
    // then, so the device keeps its output meanwhile (true at start).
    void set_terminal_open(bool open) { _terminal_open = open; }
    // Cable and bus power state; each takes effect at the next frame.
    void disconnect();
    void reconnect();
    void suspend();
    void wakeup();
    // Sends SET_LINE_CODING with baud now (the device must be configured).
    bool set_line_coding(uint32_t baud);
    // GET_LINE_CODING's data rate; 0 when the request failed.
    uint32_t get_line_coding();
    // Any control transfer, as a host driver would send it: wLength is
    // *len; data holds the OUT data stage or receives the IN one (*len
    // becomes the bytes moved). False: the device stalled it.
    bool control(uint8_t rtype, uint8_t req, uint16_t value, uint16_t index, uint8_t *data,
                 size_t *len);

    bool enumerated() const { return _enumerated; }
    unsigned enumerations() const { return _enumerations; }
    uint64_t frames() const { return _frames; }
    // What enumeration read.
    const std::vector<uint8_t> &device_descriptor() const { return _device_desc; }
    const std::vector<uint8_t> &config_descriptor() const { return _config_desc; }
    // String descriptor i (0-3) as ASCII (string 0: the language ids as hex).
    const std::string &string(unsigned i) const { return _strings[i < 4 ? i : 0]; }

private:
    void frame();
    void apply_bus_state();
    bool enumerate();
    bool read_descriptor(uint8_t type, uint8_t index, std::vector<uint8_t> &out);

    USBDriver *const _usbp;
    const uint32_t _terminal_baud;
    Sink _sink;
    Ready _ready;
    bool _plugged = true;
    bool _enumerated = false;
    bool _suspended = false;
    bool _want_suspended = false;
    bool _terminal_open = true;
    unsigned _enumerations = 0;
    uint64_t _frames = 0;
    std::deque<uint8_t> _out;
    std::vector<uint8_t> _device_desc;
    std::vector<uint8_t> _config_desc;
    std::string _strings[4];
};

} // namespace sim
