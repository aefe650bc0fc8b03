// HostSerialBridge: connects one simulated serial port to the host, as a
// TCP server (one client at a time, on the --bind address) or as a
// pseudo-terminal whose path is printed at start.
//
// A host I/O thread accepts clients and reads their bytes; it never touches
// firmware state: each chunk read is handed to the kernel with
// HK_HostKernel::post_from_host, and the port model (UsartModel or
// UsbHostModel) takes it in at that virtual time. Bytes the port sends
// (write(), called in kernel context) go straight to the client without
// waiting; with no client they are dropped, as on a cable nobody listens to.
// A port with a flow-controlled host side (the USB console) asks can_take()
// before it hands bytes over: a TCP client that stops reading fills the
// socket's fixed send buffer, and the port's host then stops asking for
// data, as a USB host does when the terminal's reader stalls. Such a port
// also keeps (hold_unsent) what the connection refused: the kernel counts
// its buffer in memory, not bytes, so many small packets fill it before
// the byte count says so, and those bytes must not be lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class HostSerialBridge {
public:
    // Receives the host's bytes in kernel (interrupt) context.
    using ToFirmware = std::function<void(const uint8_t *data, size_t n)>;
    // Told in kernel (interrupt) context when a TCP client connects (true)
    // or goes (false).
    using OnConnection = std::function<void(bool connected)>;

    HostSerialBridge() = default;
    ~HostSerialBridge();
    HostSerialBridge(const HostSerialBridge &) = delete;
    HostSerialBridge &operator=(const HostSerialBridge &) = delete;

    // Listens on address:port (port 0 picks a free one, see tcp_port()).
    // False with a message in error when the socket cannot be set up.
    [[nodiscard]] bool open_tcp(const std::string &address, uint16_t port, ToFirmware to_firmware,
                                std::string &error, OnConnection on_connection = nullptr);
    // Opens a pseudo-terminal; its path is pty_path().
    [[nodiscard]] bool open_pty(ToFirmware to_firmware, std::string &error);
    // Ends the I/O thread and closes everything.
    void close();

    // Sends bytes to the client (any context; never blocks).
    void write(const uint8_t *data, size_t n);
    // Whether the client's connection takes n more bytes now without
    // loss: true without a TCP client (the bytes go nowhere) and on a
    // pseudo-terminal; for TCP, while the bytes not yet taken by the
    // client and n fit in SEND_BUFFER_BYTES. Any context.
    // With held bytes waiting it first tries to send them, and is false
    // while any remain.
    bool can_take(size_t n);
    // Keep the bytes a TCP client's connection could not take and send
    // them first (a flow-controlled port); off: they are lost, as on a
    // UART nobody reads. Before bytes flow.
    void hold_unsent(bool on) { _hold_unsent = on; }

    // Send buffer of a TCP client's connection, fixed so a client that
    // stops reading holds back the port within a few tens of kilobytes.
    static constexpr int SEND_BUFFER_BYTES = 32768;

    uint16_t tcp_port() const { return _tcp_port; }
    const std::string &pty_path() const { return _pty_path; }
    bool client_connected() const { return _client_fd.load() >= 0; }

private:
    void tcp_loop();
    void pty_loop();
    void forward(const uint8_t *data, size_t n);

    void post_connection(bool connected);

    ToFirmware _to_firmware;
    OnConnection _on_connection;
    int _listen_fd = -1;
    int _pty_fd = -1;
    std::atomic<int> _client_fd{-1};
    int _wake_pipe[2] = {-1, -1};
    uint16_t _tcp_port = 0;
    std::string _pty_path;
    std::thread _thread;
    std::mutex _write_mutex;
    // Under _write_mutex: bytes the connection refused (hold_unsent only).
    bool _hold_unsent = false;
    std::vector<uint8_t> _held;
    // Sends what is held; true when nothing is left. Under _write_mutex.
    bool flush_held(int fd);
};

} // namespace sim
