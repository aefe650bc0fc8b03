/*
 * Moves bytes between a host socket or pseudo-terminal and the simulated kernel. Either open call
 * stores the callbacks, prepares the descriptors and a wake pipe, then starts one thread that sits
 * in poll(); what it reads is posted into the kernel by forward(). The port side sends through
 * write() and asks can_take(), which share the client descriptor and the held bytes with that
 * thread under _write_mutex. close() wakes the thread through the pipe and joins it before the
 * descriptors go.
 */
#include "sim/board/HostSerialBridge.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr size_t CHUNK_BYTES = 256;

void close_fd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        // The -1 marks it closed, so a repeated call does nothing and cannot close a number the
        // system has since reused.
        fd = -1;
    }
}

} // namespace

HostSerialBridge::~HostSerialBridge()
{
    close();
}

void HostSerialBridge::forward(const uint8_t *data, size_t n)
{
    // The posted function runs later, when the I/O thread may have refilled its buffer, so it owns
    // a copy of the bytes. It copies the callback too and so does not refer to this object.
    std::vector<uint8_t> bytes(data, data + n);
    ToFirmware to = _to_firmware;
    HK_HostKernel::post_from_host("serial host rx",
                                  [to, bytes] { to(bytes.data(), bytes.size()); });
}

void HostSerialBridge::post_connection(bool connected)
{
    if (_on_connection) {
        OnConnection on = _on_connection;
        HK_HostKernel::post_from_host("serial host connection", [on, connected] { on(connected); });
    }
}

bool HostSerialBridge::open_tcp(const std::string &address, uint16_t port, ToFirmware to_firmware,
                                std::string &error, OnConnection on_connection)
{
    _to_firmware = std::move(to_firmware);
    _on_connection = std::move(on_connection);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        error = "bad bind address '" + address + "'";
        return false;
    }
    _listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (_listen_fd < 0 ||
        setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(_listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        listen(_listen_fd, 1) != 0 || pipe(_wake_pipe) != 0) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
        close_fd(_listen_fd);
        return false;
    }
    // Reads the bound address back, since with port 0 the system chose the port.
    socklen_t sl = sizeof(sa);
    getsockname(_listen_fd, reinterpret_cast<sockaddr *>(&sa), &sl);
    _tcp_port = ntohs(sa.sin_port);
    // Started last, because the loop uses the descriptors and callbacks set above.
    _thread = std::thread([this] { tcp_loop(); });
    return true;
}

bool HostSerialBridge::open_pty(ToFirmware to_firmware, std::string &error)
{
    _to_firmware = std::move(to_firmware);
    _pty_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (_pty_fd < 0 || grantpt(_pty_fd) != 0 || unlockpt(_pty_fd) != 0 ||
        ptsname(_pty_fd) == nullptr || pipe(_wake_pipe) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        close_fd(_pty_fd);
        return false;
    }
    _pty_path = ptsname(_pty_fd);
    // Raw bytes both ways: no echo, no line editing, no newline mapping.
    termios tio = {};
    if (tcgetattr(_pty_fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(_pty_fd, TCSANOW, &tio);
    }
    // The pseudo-terminal counts as a client from the start, so write() works at once. Elsewhere
    // fd == _pty_fd tells this case from TCP, where _pty_fd stays -1.
    _client_fd = _pty_fd;
    _thread = std::thread([this] { pty_loop(); });
    return true;
}

void HostSerialBridge::close()
{
    // One byte makes the wake pipe readable, which ends a poll() that might otherwise wait
    // forever.
    if (_wake_pipe[1] >= 0) {
        const char c = 'x';
        (void)!::write(_wake_pipe[1], &c, 1);
    }
    // Not joinable when nothing was opened or close() already ran, so the destructor may follow an
    // explicit close().
    if (_thread.joinable()) {
        _thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(_write_mutex);
        int fd = _client_fd.exchange(-1);
        // For a pseudo-terminal both members hold the same descriptor, which is closed once,
        // below.
        if (fd >= 0 && fd != _pty_fd) {
            ::close(fd);
        }
    }
    close_fd(_listen_fd);
    close_fd(_pty_fd);
    close_fd(_wake_pipe[0]);
    close_fd(_wake_pipe[1]);
}

void HostSerialBridge::write(const uint8_t *data, size_t n)
{
    std::lock_guard<std::mutex> lock(_write_mutex);
    const int fd = _client_fd.load();
    if (fd < 0) {
        return;
    }
    const bool holding = fd != _pty_fd && _hold_unsent;
    // Older bytes must leave first; while any remain, new ones queue behind them so the stream
    // keeps its order.
    if (holding && !flush_held(fd)) {
        _held.insert(_held.end(), data, data + n); // behind what waits already
        return;
    }
    size_t done = 0;
    while (done < n) {
        // MSG_DONTWAIT keeps a full socket from stopping the caller, and MSG_NOSIGNAL turns a
        // vanished client into an error instead of a SIGPIPE that would end the process.
        const ssize_t r = fd == _pty_fd
                              ? ::write(fd, data + done, n - done)
                              : send(fd, data + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r <= 0) {
            // Only the part not yet sent is kept: if 60 of 100 bytes went out, the last 40 are
            // held.
            if (holding && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                _held.insert(_held.end(), data + done, data + n);
            }
            return; // otherwise a slow or gone client loses what it could not take
        }
        done += size_t(r);
    }
}

bool HostSerialBridge::flush_held(int fd)
{
    size_t done = 0;
    while (done < _held.size()) {
        const ssize_t r =
            send(fd, _held.data() + done, _held.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r <= 0) {
            break;
        }
        done += size_t(r);
    }
    // Drops just the bytes that were sent; a partial send leaves the rest in order for the next
    // try.
    _held.erase(_held.begin(), _held.begin() + long(done));
    return _held.empty();
}

bool HostSerialBridge::can_take(size_t n)
{
    std::lock_guard<std::mutex> lock(_write_mutex);
    const int fd = _client_fd.load();
    if (fd < 0 || fd == _pty_fd) {
        return true;
    }
    if (!flush_held(fd)) {
        return false;
    }
    // SIOCOUTQ gives the bytes still in the send queue. With 32000 queued, 768 more are accepted
    // (32768 in all) and 769 are not.
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) {
        return true;
    }
    return size_t(queued) + n <= size_t(SEND_BUFFER_BYTES);
}

void HostSerialBridge::tcp_loop()
{
    uint8_t buf[CHUNK_BYTES];
    for (;;) {
        const int client = _client_fd.load();
        // With a client connected the listening socket is not polled, so a second client waits in
        // the backlog until the first has gone.
        pollfd fds[2] = {{_wake_pipe[0], POLLIN, 0},
                         {client >= 0 ? client : _listen_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        if (fds[1].revents == 0) {
            continue;
        }
        if (client < 0) {
            const int fd = accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int one = 1;
                // Sends small writes at once instead of letting Nagle's algorithm gather them.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                // Twice the size asked is kept for the kernel's bookkeeping,
                // so SEND_BUFFER_BYTES of data fit without a short send.
                const int sndbuf = SEND_BUFFER_BYTES;
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
                _client_fd = fd;
                post_connection(true);
            }
            continue;
        }
        const ssize_t r = read(client, buf, sizeof(buf));
        if (r > 0) {
            forward(buf, size_t(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
            // The lock spans the close and the reset to -1, so write() cannot use a descriptor
            // that is closed or already reused. Held bytes go in the same step, before another
            // client can be accepted.
            std::lock_guard<std::mutex> lock(_write_mutex);
            ::close(client);
            _client_fd = -1;
            _held.clear(); // the next client starts afresh
            post_connection(false);
        }
    }
}

void HostSerialBridge::pty_loop()
{
    uint8_t buf[CHUNK_BYTES];
    for (;;) {
        pollfd fds[2] = {{_wake_pipe[0], POLLIN, 0}, {_pty_fd, POLLIN, 0}};
        if (poll(fds, 2, 200) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        // Input is read before a hang-up is considered, as both flags can be set together. On a
        // hang-up alone poll() returns at once, and the sleep keeps the loop from spinning.
        if ((fds[1].revents & POLLIN) != 0) {
            const ssize_t r = read(_pty_fd, buf, sizeof(buf));
            if (r > 0) {
                forward(buf, size_t(r));
            }
        } else if ((fds[1].revents & POLLHUP) != 0) {
            // No terminal attached to the other side yet.
            usleep(100000);
        }
    }
}

} // namespace sim
