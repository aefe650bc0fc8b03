// The simulated USART and the host endpoints: line timing, CTS, half-duplex
// echo, the idle line, parity errors, and bytes from a TCP client entering
// through the kernel.
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/serial/HK_SerialDriver.hpp"
#include "sim/board/HostSerialBridge.hpp"
#include "sim/board/UsartModel.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <termios.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Ties a USART model to the global SD3 and collects what a test observes. The reset keeps driver
// state of an earlier test out of this one.
struct ModelBench {
    ModelBench() { hk_serial_reset_all(); }
    sim::UsartModel model{&SD3};
    std::vector<std::pair<uint64_t, uint8_t>> sent;
    unsigned idles = 0;
};

// The idle callback receives just the driver, so it finds the counter here; a test sets this
// before it starts the port.
ModelBench *g_bench;

void count_idle(SerialDriver *sdp)
{
    // On this USART a read of the data register, after the status register, is what clears the
    // idle flag.
    hk_usart_read_drI(sdp);
    g_bench->idles++;
}

// Starts or restarts SD3 with the transmitter and receiver always on. The config is static, so it
// stays valid after the call, and each call overwrites the one before.
void start(uint32_t baud, uint16_t cr1, uint16_t cr3)
{
    static SerialConfig cfg;
    cfg = {baud, uint16_t(cr1 | USART_CR1_UE | USART_CR1_TE | USART_CR1_RE), 0, cr3, count_idle};
    sdStart(&SD3, &cfg);
}

// Takes what is queued now, up to 300 bytes, without waiting; bytes still on the line are missed,
// so tests sleep first.
std::string drain_input()
{
    uint8_t buf[300];
    const size_t n = chnReadTimeout(&SD3.chn, buf, sizeof(buf), TIME_IMMEDIATE);
    return std::string(reinterpret_cast<char *>(buf), n);
}

void run(const std::function<void()> &fn)
{
    HK_HostKernel::Options opts;
    opts.duration_us = 1000000;
    HK_HostKernel::run(opts, fn);
}

TEST(UsartModelTest, CtsHoldsTheTransmitterOnlyWithCtse)
{
    struct Case {
        uint16_t cr3;
        bool cts_high;
        size_t sent_while_held;
    };
    const Case cases[] = {
        {USART_CR3_CTSE, true, 0},
        {USART_CR3_CTSE, false, 10},
        {0, true, 10}, // CTS ignored without CTSE
    };
    for (const Case &c : cases) {
        ModelBench b;
        g_bench = &b;
        b.model.set_tx_sink([&](const uint8_t *d, size_t n) {
            for (size_t i = 0; i < n; i++) {
                b.sent.push_back({HK_HostKernel::now_us(), d[i]});
            }
        });
        // No case can send 99 bytes, so a body that never got to the measurement fails.
        size_t while_held = 99;
        run([&] {
            start(115200, 0, c.cr3);
            // Set before the write, or the first byte could leave before the line is held.
            b.model.set_cts_high(c.cts_high);
            const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
            // The write accepts all ten bytes even with CTS high: they wait in the driver's queue,
            // not on the wire.
            EXPECT_EQ(chnWriteTimeout(&SD3.chn, data, sizeof(data), TIME_IMMEDIATE), 10U);
            // Ten bytes of 10 bits at 115200 baud take about 0.87 ms, so 5 ms is ample unless the
            // line is held.
            chThdSleepMilliseconds(5);
            while_held = b.sent.size();
            chSysLock();
            b.model.set_cts_high(false);
            chSysUnlock();
            chThdSleepMilliseconds(5);
        });
        EXPECT_EQ(while_held, c.sent_while_held);
        EXPECT_EQ(b.sent.size(), 10U) << "all sent once CTS is low";
        EXPECT_NE(SD3.usart_sr & USART_SR_TC, 0U) << "transmission end after the last byte";
    }
}

TEST(UsartModelTest, HalfDuplexEchoIdleLineAndParityErrors)
{
    ModelBench b;
    g_bench = &b;
    std::string echoed, received;
    unsigned idles_after_burst = 0;
    run([&] {
        start(57600, 0, USART_CR3_HDSEL);
        const uint8_t data[3] = {'a', 'b', 'c'};
        (void)chnWriteTimeout(&SD3.chn, data, sizeof(data), TIME_IMMEDIATE);
        chThdSleepMilliseconds(5);
        // Emptied before the restart, so that the second read holds only the injected bytes.
        echoed = drain_input();

        // With parity on, the ninth bit that M adds carries it and the data stays 8 bits wide. The
        // idle interrupt is enabled only here, which keeps the echo phase out of the count.
        start(57600, USART_CR1_PCE | USART_CR1_M | USART_CR1_IDLEIE, 0);
        chSysLock();
        // Has to come before the bytes: it spoils the next one received, here the 'w'.
        b.model.inject_parity_errors(1);
        const uint8_t in[4] = {'w', 'x', 'y', 'z'};
        b.model.receive(in, sizeof(in));
        chSysUnlock();
        // Four characters of 11 bits at 57600 baud last about 0.76 ms, which leaves time for the
        // idle line after them.
        chThdSleepMilliseconds(5);
        idles_after_burst = b.idles;
        received = drain_input();
    });
    EXPECT_EQ(echoed, "abc") << "the single wire carries the port's own bytes";
    EXPECT_EQ(received, "xyz") << "the byte with the parity error is dropped";
    EXPECT_EQ(idles_after_burst, 1U) << "one idle line after the burst";
}

TEST(HostSerialBridgeTest, ClientBytesEnterThroughTheKernel)
{
    sim::HostSerialBridge bridge;
    std::string error;
    std::string got;
    std::vector<bool> connections;
    // Port 0 lets the system choose a free port, which tcp_port() then reports; a fixed number
    // could clash with another process.
    ASSERT_TRUE(bridge.open_tcp(
        "127.0.0.1", 0,
        [&](const uint8_t *d, size_t n) { got.append(reinterpret_cast<const char *>(d), n); },
        error, [&](bool c) { connections.push_back(c); }))
        << error;
    ASSERT_NE(bridge.tcp_port(), 0);

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(bridge.tcp_port());
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);

    HK_HostKernel::Options opts;
    // Also the limit for the wait below, whose loop has no timeout of its own.
    opts.duration_us = 20ull * 1000000ull;
    opts.speedup = 1.0f;
    HK_HostKernel::run(opts, [&] {
        // Posts made while no run is in progress are dropped, so the client
        // types once the board runs.
        EXPECT_EQ(write(fd, "ping", 4), 4);
        while (got.size() < 4) {
            chThdSleepMilliseconds(1);
        }
        const uint8_t out[] = {'p', 'o', 'n', 'g'};
        bridge.write(out, sizeof(out));
    });
    char buf[8] = {};
    ASSERT_EQ(read(fd, buf, 4), 4);
    close(fd);
    // Closed while the strings and the vector that the callbacks hold by reference still exist;
    // the bridge, declared first, is destroyed after them.
    bridge.close();
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(std::string(buf, 4), "pong");
    for (bool c : connections) {
        EXPECT_TRUE(c) << "the client never left";
    }
}

// The console's host asks can_take() before each 64-byte packet: a client
// that stops reading holds the sender back once the fixed send buffer is
// full, and every byte sent until then arrives when it reads again.
TEST(HostSerialBridgeTest, AClientThatStopsReadingHoldsTheSenderBackWithoutLoss)
{
    sim::HostSerialBridge bridge;
    std::string error;
    ASSERT_TRUE(bridge.open_tcp(
        "127.0.0.1", 0, [](const uint8_t *, size_t) {}, error))
        << error;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int rcvbuf = 4096;
    // Set before connect so that the small window applies from the start; a large receive buffer
    // would swallow much more before the sender feels it.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(bridge.tcp_port());
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    // No kernel run is needed for the bridge to notice the client; this waits up to about 2 s for
    // it.
    for (int i = 0; i < 2000 && !bridge.client_connected(); i++) {
        usleep(1000);
    }
    ASSERT_TRUE(bridge.client_connected());

    bridge.hold_unsent(true); // as the console's port is
    std::string sent;
    uint8_t packet[64];
    // The 8 MiB cap ends the loop even if the bridge never refuses a packet; the 1 MiB check below
    // then fails.
    while (bridge.can_take(sizeof(packet)) && sent.size() < (8u << 20)) {
        for (size_t i = 0; i < sizeof(packet); i++) {
            // The pattern starts at the stream offset modulo 256, so neighbouring packets differ
            // (0, 64, 128, 192) and a lost or swapped one shows in the comparison.
            packet[i] = uint8_t(sent.size() + i * 7);
        }
        bridge.write(packet, sizeof(packet));
        sent.append(reinterpret_cast<const char *>(packet), sizeof(packet));
        usleep(sent.size() % 4096 == 0 ? 1000 : 0); // let the acknowledgements come
    }
    // A refusal means that fewer than 64 bytes were free, so at least the buffer size less one
    // packet was accepted. What the system's socket buffers took comes on top, hence the loose
    // upper bound.
    EXPECT_GE(sent.size(), size_t(sim::HostSerialBridge::SEND_BUFFER_BYTES) - sizeof(packet));
    EXPECT_LT(sent.size(), size_t(1u << 20)) << "the sender was never held back";

    std::string got;
    char buf[4096];
    // idle_ms counts the milliseconds since data last arrived, not the total time: a slow but
    // steady transfer goes on, and 2 s of silence end it.
    for (int idle_ms = 0; got.size() < sent.size() && idle_ms < 2000;) {
        const ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r > 0) {
            got.append(buf, size_t(r));
            idle_ms = 0;
        } else {
            usleep(1000);
            idle_ms++;
        }
    }
    // Compared as a bool so that a mismatch prints the two byte counts and not the whole contents.
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes arrived";
    bool free_again = false;
    for (int i = 0; i < 2000 && !free_again; i++) {
        // Reading has emptied the way to the client, so the bridge must accept packets again
        // within about 2 s.
        free_again = bridge.can_take(sizeof(packet));
        usleep(1000);
    }
    EXPECT_TRUE(free_again);
    close(fd);
    bridge.close();
}

TEST(HostSerialBridgeTest, PseudoTerminalCarriesBothWays)
{
    sim::HostSerialBridge bridge;
    std::string error;
    std::string got;
    ASSERT_TRUE(bridge.open_pty(
        [&](const uint8_t *d, size_t n) { got.append(reinterpret_cast<const char *>(d), n); },
        error))
        << error;
    ASSERT_FALSE(bridge.pty_path().empty());
    // What a terminal program (screen, say) does: open the other side.
    const int fd = open(bridge.pty_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio = {};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    // Raw mode comes before any traffic. In the default mode the terminal would echo the bridge's
    // output back to it as input and hold reads until a line end.
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);

    HK_HostKernel::Options opts;
    opts.duration_us = 20ull * 1000000ull;
    opts.speedup = 1.0f;
    HK_HostKernel::run(opts, [&] {
        EXPECT_EQ(write(fd, "status", 6), 6);
        // The callback fills got; as in the TCP test, the run's duration is what ends this wait if
        // the bytes never come.
        while (got.size() < 6) {
            chThdSleepMilliseconds(1);
        }
        const uint8_t out[] = {'o', 'k', '\n'};
        bridge.write(out, sizeof(out));
    });
    char buf[8] = {};
    ASSERT_EQ(read(fd, buf, 3), 3);
    close(fd);
    bridge.close();
    EXPECT_EQ(got, "status");
    EXPECT_EQ(std::string(buf, 3), "ok\n");
}

} // namespace
