#include "sim/board/SimSerialPorts.hpp"

#include "platform/serial/HK_SerialDriver.hpp"
#include "platform/usb/HK_USBDriver.hpp"

namespace sim {

namespace {

// USART instance of serial ports 1-3 (port 0 is USB).
constexpr uint8_t PORT_USART[NUM_SERIAL_ENDPOINTS] = {0, 6, 3, 1};

} // namespace

SimSerialPorts::SimSerialPorts() : _usb_host(&USBD1)
{
    _usb_host.set_in_sink([this](const uint8_t *d, size_t n) { console_out(d, n); });
    for (unsigned p = 1; p < NUM_SERIAL_ENDPOINTS; p++) {
        _usarts[p] = std::make_unique<UsartModel>(hk_serial_driver(PORT_USART[p]));
    }
}

SimSerialPorts::~SimSerialPorts()
{
    close();
}

UsartModel *SimSerialPorts::usart(unsigned port)
{
    return port < NUM_SERIAL_ENDPOINTS ? _usarts[port].get() : nullptr;
}

HostSerialBridge *SimSerialPorts::bridge(unsigned port)
{
    return port < NUM_SERIAL_ENDPOINTS ? _bridges[port].get() : nullptr;
}

void SimSerialPorts::set_client_filter(unsigned port, ClientFilter fn)
{
    if (port > 0 && port < NUM_SERIAL_ENDPOINTS) {
        _client_filters[port] = std::move(fn);
    }
}

bool SimSerialPorts::open(const SimOptions &opts, std::string &summary, std::string &error)
{
    if (!opts.usb_host) {
        // No cable: the host never sees the device, which stays unconfigured.
        _usb_host.disconnect();
        summary += "serial0: no USB host\n";
    }
    for (unsigned p = 0; p < NUM_SERIAL_ENDPOINTS; p++) {
        const SerialEndpoint &ep = opts.serial[p];
        if (ep.kind != SerialEndpoint::Kind::TCP && ep.kind != SerialEndpoint::Kind::PTY) {
            continue;
        }
        auto bridge = std::make_unique<HostSerialBridge>();
        HostSerialBridge::ToFirmware to_firmware;
        if (p == 0) {
            to_firmware = [this](const uint8_t *d, size_t n) { _usb_host.send(d, n); };
        } else {
            UsartModel *m = _usarts[p].get();
            to_firmware = [this, m, p](const uint8_t *d, size_t n) {
                if (_client_filters[p]) {
                    _client_filters[p](d, n);
                } else {
                    m->receive(d, n);
                }
            };
        }
        const std::string name = "serial" + std::to_string(p);
        bool ok;
        if (ep.kind == SerialEndpoint::Kind::TCP) {
            HostSerialBridge::OnConnection on_connection;
            if (p == 0) {
                // The console's terminal is open while a client is connected.
                _usb_host.set_terminal_open(false);
                on_connection = [this](bool c) { _usb_host.set_terminal_open(c); };
            }
            ok = bridge->open_tcp(opts.bind_address, ep.port, to_firmware, error, on_connection);
            summary += name + ": tcp " + opts.bind_address + ":" + std::to_string(ep.port) + "\n";
        } else {
            ok = bridge->open_pty(to_firmware, error);
            summary += name + ": pty " + bridge->pty_path() + "\n";
        }
        if (!ok) {
            error = name + ": " + error;
            close();
            return false;
        }
        HostSerialBridge *b = bridge.get();
        if (p != 0) {
            _usarts[p]->set_tx_sink([b](const uint8_t *d, size_t n) { b->write(d, n); });
        } else {
            // USB is flow controlled end to end: a client that stops
            // reading holds the console's output back instead of losing it.
            b->hold_unsent(true);
            _usb_host.set_in_ready([b](size_t n) { return b->can_take(n); });
        }
        _bridges[p] = std::move(bridge);
    }
    return true;
}

void SimSerialPorts::console_out(const uint8_t *data, size_t n)
{
    if (_bridges[0]) {
        _bridges[0]->write(data, n);
    }
    if (_mirror) {
        _mirror_filter.feed(data, n, _mirror);
    }
}

void SimSerialPorts::start()
{
    // A client that connected before the run began was told to nobody
    // (posts outside a run are dropped): take the state as it is now.
    if (_bridges[0] && _bridges[0]->tcp_port() != 0) {
        _usb_host.set_terminal_open(_bridges[0]->client_connected());
    }
    _usb_host.start();
}

void SimSerialPorts::close()
{
    for (auto &b : _bridges) {
        if (b) {
            b->close();
            b.reset();
        }
    }
}

} // namespace sim
