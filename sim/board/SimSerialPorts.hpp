// SimSerialPorts: the board's four serial ports on the simulated board and
// what each is attached to on the host, as --serialN chose.
//
// Port 0 is the USB device, seen through the USB host model (unplugged
// from the start without a USB host, --usb none); ports 1-3 are
// USART6, USART3 and USART1, each with its USART model. A TCP or PTY
// endpoint gets a HostSerialBridge; GPS is left for the GPS model to attach
// through usart(n); NONE leaves the pins unconnected.
//
// open() before the kernel runs (it starts the host I/O threads, which must
// not inherit the kernel's CPU pin); start() from kernel context once per
// run; close() after the run.
#pragma once

#include "sim/board/HostSerialBridge.hpp"
#include "sim/SimOptions.hpp"
#include "sim/board/UsartModel.hpp"
#include "sim/board/ConsoleFrameFilter.hpp"
#include "sim/board/UsbHostModel.hpp"

#include <memory>
#include <string>

namespace sim {

class SimSerialPorts {
public:
    SimSerialPorts();
    ~SimSerialPorts();

    // Opens the endpoints. On failure returns false with the reason; the
    // endpoints opened so far are closed. Each opened endpoint is described
    // in a line of summary ("serial0: tcp 127.0.0.1:5760").
    [[nodiscard]] bool open(const SimOptions &opts, std::string &summary, std::string &error);
    void start();
    void close();

    // Also hands the console's bytes (port 0) to fn, kernel context, less
    // the MAVLink frames among them. Before the run.
    void mirror_console(UsbHostModel::Sink fn) { _mirror = std::move(fn); }

    UsbHostModel &usb_host() { return _usb_host; }
    // USART model of port 1-3; null for other ports.
    UsartModel *usart(unsigned port);
    HostSerialBridge *bridge(unsigned port);
    // Port 1-3's host client bytes go to fn (kernel context) instead of
    // straight to the USART, for a model that merges its own frames with
    // them. Before the run.
    using ClientFilter = std::function<void(const uint8_t *data, size_t n)>;
    void set_client_filter(unsigned port, ClientFilter fn);

private:
    void console_out(const uint8_t *data, size_t n);

    UsbHostModel _usb_host;
    UsbHostModel::Sink _mirror;
    ConsoleFrameFilter _mirror_filter;
    std::unique_ptr<UsartModel> _usarts[NUM_SERIAL_ENDPOINTS];
    std::unique_ptr<HostSerialBridge> _bridges[NUM_SERIAL_ENDPOINTS];
    ClientFilter _client_filters[NUM_SERIAL_ENDPOINTS];
};

} // namespace sim
