// The board's serial ports on the simulated USARTs and USB device: ring
// sizes, option bits, the owner rule, line timing, parity, flow-control
// detection, threads and the statistics line.
#include "tests/board_port/SerialBench.hpp"

#include "board_port/usbcfg.hpp"
#include "core/common/ExpandingString.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using ChibiOS::UARTDriver;
using namespace serial_test;

namespace {

// There is no terminating zero, so sizeof(HELLO) is the number of bytes on the wire, 5.
const uint8_t HELLO[] = {'h', 'e', 'l', 'l', 'o'};

TEST(UARTDriverTest, RingSizesFollowBaudAndRequests)
{
    struct Case {
        uint8_t port;
        uint32_t baud;
        uint16_t rx_space, tx_space;
        uint32_t rx_size, tx_size;
    };
    // A requested size replaces the default: 57600 / 400 is 144, which the floor would raise to
    // 512, but the row that asks for 1000 and 2000 expects those sizes back.
    const Case cases[] = {
        {2, 115200, 0, 0, 512, 512},  // 115200 / 400 = 288, below the 512 floor
        {2, 921600, 0, 0, 2304, 512}, // 921600 / 400
        {2, 57600, 1000, 2000, 1000, 2000}, {1, 115200, 0, 0, 512, 512}, // USART6
        {0, 115200, 0, 0, 512, 1024}, // USB keeps a larger transmit ring
    };
    for (const Case &c : cases) {
        // The bench is declared before the port, so the port is destroyed first, while the
        // simulated peripherals still exist. The other tests keep the same order.
        Bench bench;
        UARTDriver port(c.port);
        bench.run([&] { port.begin(c.baud, c.rx_space, c.tx_space); });
        EXPECT_EQ(port.rx_ring_size(), c.rx_size) << "port " << int(c.port) << " baud " << c.baud;
        EXPECT_EQ(port.tx_ring_size(), c.tx_size) << "port " << int(c.port) << " baud " << c.baud;
        EXPECT_TRUE(port.is_initialized());
        EXPECT_EQ(port.is_dma_enabled(), c.port == 2 && c.baud > 115200)
            << "both directions by DMA only on USART3 above 115200";
    }
}

TEST(UARTDriverTest, OptionBitsOnThisBoard)
{
    struct Case {
        const char *what;
        uint8_t port;
        uint16_t options;
        bool ok;
        std::vector<std::string> pads;
        bool half_duplex;
    };
    // In the pad log a 1 after the pin is a pull-up and a 2 a pull-down. With 0xF0 both are
    // requested on each pin, and the pull-ups must come last, so they are what remains in force.
    const Case cases[] = {
        {"invert RX without an inversion pin", 2, 0x1, false, {}, false},
        {"invert TX without an inversion pin", 2, 0x2, false, {}, false},
        {"swap is not supported", 2, 0x8, false, {}, false},
        {"pull-up on RX", 2, 0x20, true, {"pull B11 1"}, false},
        {"pulls in order: RX down, TX down, RX up, TX up",
         3,
         0xF0,
         true,
         {"pull A10 2", "pull A9 2", "pull A10 1", "pull A9 1"},
         false},
        {"half duplex", 1, 0x4, true, {}, true},
        {"no DMA either way", 2, 0x300, true, {}, false},
        {"USB takes no option", 0, 0x20, false, {}, false},
        {"USB with no option", 0, 0, true, {}, false},
    };
    for (const Case &c : cases) {
        Bench bench;
        UARTDriver port(c.port);
        bool ok = false;
        bench.run([&] {
            port.begin(57600);
            // Clearing the log after begin leaves just the pad changes made by set_options for the
            // comparison.
            pad_log().clear();
            ok = port.set_options(c.options);
        });
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(pad_log(), c.pads) << c.what;
        EXPECT_EQ((port.cr3() & USART_CR3_HDSEL) != 0, c.half_duplex) << c.what;
        // A refused word must still read back: 0x1, 0x2 and 0x8 make set_options return false, yet
        // get_options has to return them unchanged. The USB port is left out of this check.
        if (c.port != 0) {
            EXPECT_EQ(port.get_options(), c.options) << c.what;
        }
    }
}

// The thread that calls begin owns the port. A read from another thread must return -1 and its
// available() 0, and neither call may consume the bytes waiting for the owner.
TEST(UARTDriverTest, OnlyTheOwnerThreadReads)
{
    Bench bench;
    UARTDriver port(2);
    ssize_t other_read = 0;
    // Starts at 99 so that the expected 0 can come only from the other thread's call.
    uint32_t other_available = 99;
    ssize_t owner_read = 0;
    uint8_t buf[16] = {};
    bench.run([&] {
        port.begin(115200);
        bench.usart3.receive(HELLO, sizeof(HELLO));
        sleep_ms(5);
        static uint8_t wa[4096] __attribute__((aligned(8)));
        struct Ctx {
            UARTDriver *port;
            ssize_t *r;
            uint32_t *a;
        } ctx{&port, &other_read, &other_available};
        // Priority 190 is above the owner's 180, so the new thread runs to its end before this
        // call returns. It therefore tries to read while the five bytes are still waiting, and ctx
        // is still alive when it uses the pointers.
        chThdCreateStatic(
            wa, sizeof(wa), 190,
            [](void *arg) {
                Ctx *c = static_cast<Ctx *>(arg);
                uint8_t b[4];
                *c->r = c->port->read(b, sizeof(b));
                *c->a = c->port->available();
            },
            &ctx);
        owner_read = port.read(buf, sizeof(buf));
    });
    EXPECT_EQ(other_read, -1);
    EXPECT_EQ(other_available, 0U);
    ASSERT_EQ(owner_read, ssize_t(sizeof(HELLO)));
    EXPECT_EQ(memcmp(buf, HELLO, sizeof(HELLO)), 0);
}

TEST(UARTDriverTest, BytesLeaveAtTheLineRate)
{
    struct Case {
        uint32_t baud;
        uint8_t parity;
        int stop_bits;
        uint64_t byte_us;
    };
    // The expected spacing is the frame length divided by the baud rate, rounded up: 10 bits at
    // 57600 baud take 173.6 µs, hence 174, and 11 bits take 190.97 µs, hence 191.
    const Case cases[] = {
        {115200, 0, 1, 87}, // 10 bits: 86.8 µs, rounded up
        {57600, 0, 1, 174},
        {57600, 2, 1, 191}, // 11 bits with parity
        {57600, 0, 2, 191}, // 11 bits with two stop bits
    };
    for (const Case &c : cases) {
        Bench bench;
        UARTDriver port(3);
        uint8_t data[40];
        for (uint8_t i = 0; i < sizeof(data); i++) {
            data[i] = uint8_t('A' + i % 26);
        }
        bench.run([&] {
            port.begin(c.baud);
            // Stop bits and parity are set after begin, because begin drops a parity setting made
            // earlier.
            port.set_stop_bits(c.stop_bits);
            if (c.parity != 0) {
                port.configure_parity(c.parity);
            }
            EXPECT_EQ(port.write(data, sizeof(data)), sizeof(data));
            sleep_ms(50);
        });
        ASSERT_EQ(bench.out1.text.size(), sizeof(data)) << c.baud;
        EXPECT_EQ(bench.out1.text, std::string(reinterpret_cast<char *>(data), sizeof(data)));
        // The spacing must match exactly for each neighbouring pair, so a single pause between two
        // bytes fails the test. The slowest row needs 40 x 191 µs, about 7.6 ms, well inside the
        // 50 ms wait.
        for (size_t i = 1; i < sizeof(data); i++) {
            ASSERT_EQ(bench.out1.at_us[i] - bench.out1.at_us[i - 1], c.byte_us)
                << "baud " << c.baud << " byte " << i;
        }
    }
}

TEST(UARTDriverTest, ParityIsNotKeptOverBegin)
{
    Bench bench;
    UARTDriver port(2);
    uint32_t with_parity_us = 0, after_begin_us = 0;
    bench.run([&] {
        port.begin(57600);
        port.configure_parity(2);
        // PCE turns parity on and M widens the word to 9 bits, so eight data bits still fit beside
        // the parity bit. PS must stay clear, which selects even parity.
        EXPECT_EQ(port.cr1() & (USART_CR1_PCE | USART_CR1_M | USART_CR1_PS),
                  USART_CR1_PCE | USART_CR1_M);
        with_parity_us = bench.usart3.byte_time_us();
        // A second begin at the same baud rate must bring the byte time back from 11 bits to 10,
        // so parity has to be configured again after each begin.
        port.begin(57600);
        after_begin_us = bench.usart3.byte_time_us();
    });
    EXPECT_EQ(with_parity_us, 191U);
    EXPECT_EQ(after_begin_us, 174U);
    EXPECT_EQ(port.cr1() & USART_CR1_PCE, 0);
}

// One injected error must cost both 'x' and 'y', since the driver can't tell which byte of the
// pass was damaged. Bytes from a later pass must arrive untouched.
TEST(UARTDriverTest, AReceivePassWithAParityErrorDropsWhatItRead)
{
    Bench bench;
    UARTDriver port(1); // USART6: received bytes come in by polling
    std::string got;
    bench.run([&] {
        port.begin(57600);
        port.configure_parity(2);
        sleep_ms(2);
        bench.usart6.inject_parity_errors(1);
        const uint8_t bad[] = {'x', 'y'};
        bench.usart6.receive(bad, sizeof(bad));
        // This pause keeps the two packets in separate receive passes. If HELLO arrived in the
        // same pass as the bad byte, it would be dropped too.
        sleep_ms(10);
        bench.usart6.receive(HELLO, sizeof(HELLO));
        sleep_ms(10);
        uint8_t buf[16];
        const ssize_t n = port.read(buf, sizeof(buf));
        if (n > 0) {
            got.assign(reinterpret_cast<char *>(buf), size_t(n));
        }
    });
    EXPECT_EQ(got, "hello");
}

TEST(UARTDriverTest, PolledReceiveOnUsart6)
{
    Bench bench;
    UARTDriver port(1);
    uint32_t seen = 0;
    uint64_t stamp_us = 0, last_arrival_us = 0, woke_us = 0;
    bool waited = false;
    bench.run([&] {
        port.begin(115200);
        sleep_ms(2);
        const uint64_t start_us = HK_HostKernel::now_us();
        bench.usart6.receive(HELLO, sizeof(HELLO));
        // The simulated line counts 87 µs a byte, so the fifth byte ends 435 µs after the start.
        // The driver's own arithmetic truncates to 86, which is why the two figures differ in the
        // checks.
        last_arrival_us = start_us + uint64_t(bench.usart6.byte_time_us()) * sizeof(HELLO);
        waited = port.wait_timeout(sizeof(HELLO), 100);
        seen = port.available();
        woke_us = HK_HostKernel::now_us();
        uint8_t buf[sizeof(HELLO)];
        (void)port.read(buf, sizeof(buf));
        // Asked after the read, when the ring is empty. Each unread byte would move the answer
        // back by one more byte time.
        stamp_us = port.receive_time_constraint_us(sizeof(HELLO));
    });
    EXPECT_TRUE(waited);
    EXPECT_EQ(seen, sizeof(HELLO));
    // With the 5 bytes read, the stamp is the last byte's arrival, 5 bytes
    // of 86 µs (10000000 / 115200, integer) back: the first byte's start.
    EXPECT_EQ(stamp_us, last_arrival_us - 5U * 86U);
    // The reader woke at the idle line, one byte time after the last byte,
    // not at the receive thread's next tick.
    EXPECT_LE(woke_us - last_arrival_us, 2U * 87U);
}

TEST(UARTDriverTest, APolledPortHasAShortPacketAtTheIdleLineStampedWithItsArrival)
{
    // A 14-byte packet at 420000 baud on USART6 (no receive DMA), sent at
    // several phases of the receive thread's 1 ms tick. Two byte times
    // after its last byte the reader must already hold it (the idle line
    // woke the receive thread), and the receive stamp must be the last
    // byte's arrival, not the time a pass copied it: a reply window
    // measured from it (at most 1000 µs on some receivers) would otherwise
    // start up to a tick late.
    const uint8_t packet[14] = {0x82, 12, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x55};
    // Eight phases from 0 to 875 µs, each with a new bench and port, so the packet ends at
    // different points of the receive thread's tick.
    for (uint32_t phase_us = 0; phase_us < 1000; phase_us += 125) {
        Bench bench;
        UARTDriver port(1);
        uint32_t seen = 0;
        uint64_t last_end_us = 0, stamp_us = 0;
        bench.run([&] {
            port.begin(420000);
            sleep_ms(3);
            chThdSleep(phase_us);
            const uint64_t start_us = HK_HostKernel::now_us();
            bench.usart6.receive(packet, sizeof(packet));
            last_end_us = start_us + uint64_t(bench.usart6.byte_time_us()) * sizeof(packet);
            // Sleeps until two byte times after the packet's end, 16 byte times from its start.
            // That is under half a millisecond, so a thread waking just on its 1 ms tick would
            // miss the deadline at some phases.
            chThdSleep(sysinterval_t(last_end_us + 2U * bench.usart6.byte_time_us() - start_us));
            seen = port.available();
            stamp_us = port.receive_time_constraint_us(1);
        });
        EXPECT_EQ(seen, sizeof(packet)) << "phase " << phase_us;
        // The constraint for one byte goes back one byte time (10000000 /
        // 420000 = 23 µs, integer) and one more for each byte not yet read.
        const uint64_t want_us = last_end_us - 23U * (1U + seen);
        // The smaller value is subtracted from the larger because the unsigned difference would
        // wrap if the stamp came early. With 14 bytes unread the target is 23 x 15 = 345 µs before
        // the last arrival.
        EXPECT_LE(stamp_us > want_us ? stamp_us - want_us : want_us - stamp_us, 1U)
            << "phase " << phase_us;
    }
}

// A port wired with RTS and CTS, for the flow-control detection.
const UARTDriver::SerialDef FLOW_ROW = {
    3,    false, UARTDriver::NO_DMA,  0, UARTDriver::NO_DMA,  0, 0x1A, 0x1B,
    0x1E, 0x1D,  UARTDriver::NO_LINE, 0, UARTDriver::NO_LINE, 0};

TEST(UARTDriverTest, CtsThatNeverReleasesFallsBackToNoFlowControl)
{
    Bench bench;
    UARTDriver console(0);
    UARTDriver port(2, &FLOW_ROW);
    enum UARTDriver::flow_control at_400ms = UARTDriver::FLOW_CONTROL_DISABLE;
    bench.run([&] {
        // The USB port is opened because the fallback message is checked in its captured output.
        console.begin(115200);
        port.begin(57600);
        // CTS is held high before detection starts, and it stays high to the end, so no byte can
        // leave until the driver gives up on flow control.
        bench.usart3.set_cts_high(true);
        port.set_flow_control(UARTDriver::FLOW_CONTROL_AUTO);
        EXPECT_NE(port.cr3() & USART_CR3_CTSE, 0);
        uint8_t data[300];
        memset(data, 'z', sizeof(data));
        EXPECT_EQ(port.write(data, sizeof(data)), sizeof(data));
        // The two sleeps bracket the fallback: detection must still be running 400 ms after the
        // write and be over by 700 ms. The 300 bytes then need about 52 ms at 174 µs each.
        sleep_ms(400);
        at_400ms = port.get_flow_control();
        sleep_ms(300);
    });
    EXPECT_EQ(at_400ms, UARTDriver::FLOW_CONTROL_AUTO);
    EXPECT_EQ(port.get_flow_control(), UARTDriver::FLOW_CONTROL_DISABLE);
    EXPECT_EQ(port.cr3() & USART_CR3_CTSE, 0);
    EXPECT_NE(bench.usb_out.text.find("disabling flow control on serial 2\n"), std::string::npos)
        << bench.usb_out.text;
    EXPECT_EQ(bench.out3.text.size(), 300U) << "sent without flow control afterwards";
}

// CTS is never raised here, so the bytes leave at once and detection must settle on enabled, the
// opposite outcome to the test above.
TEST(UARTDriverTest, AutomaticFlowControlTurnsOnWhenBytesLeave)
{
    Bench bench;
    UARTDriver port(2, &FLOW_ROW);
    bench.run([&] {
        port.begin(57600);
        port.set_flow_control(UARTDriver::FLOW_CONTROL_AUTO);
        uint8_t data[100];
        memset(data, 'q', sizeof(data));
        EXPECT_EQ(port.write(data, sizeof(data)), sizeof(data));
        sleep_ms(100);
    });
    EXPECT_EQ(port.get_flow_control(), UARTDriver::FLOW_CONTROL_ENABLE);
    EXPECT_EQ(bench.out3.text.size(), 100U);
    EXPECT_TRUE(port.rts_asserted());
}

TEST(UARTDriverTest, FlowControlAndPinsWithoutAnRtsPin)
{
    Bench bench;
    UARTDriver port(2);
    // Both start true so that the expected false has to come from the pin calls, which must report
    // failure on a port without these lines.
    bool rts = true, cts = true;
    bench.run([&] {
        port.begin(57600);
        port.set_flow_control(UARTDriver::FLOW_CONTROL_ENABLE);
        rts = port.set_RTS_pin(true);
        cts = port.set_CTS_pin(true);
    });
    EXPECT_EQ(port.get_flow_control(), UARTDriver::FLOW_CONTROL_DISABLE);
    EXPECT_FALSE(rts);
    EXPECT_FALSE(cts);
}

TEST(UARTDriverTest, ThreadsAreNamedAndPrioritised)
{
    Bench bench;
    UARTDriver usb(0), u6(1), u3(2), u1(3);
    tprio_t unbuffered_prio = 0;
    struct Seen {
        std::string name;
        tprio_t prio;
    };
    std::vector<Seen> seen;
    Seen rx{};
    bench.run([&] {
        usb.begin(115200);
        u6.begin(57600);
        u3.begin(57600);
        u1.begin(57600);
        u1.set_unbuffered_writes(true);
        sleep_ms(3);
        // In ChibiOS realprio is the thread's own priority, while prio can be raised for a time by
        // mutex inheritance.
        unbuffered_prio = u1.tx_thread()->realprio;
        // This order must match names[] below, and index 2 must stay UART3 for the priority check.
        for (UARTDriver *p : {&usb, &u6, &u3, &u1}) {
            seen.push_back({p->tx_thread()->name, p->tx_thread()->prio});
        }
        rx = {UARTDriver::rx_thread()->name, UARTDriver::rx_thread()->realprio};
    });
    ASSERT_EQ(seen.size(), 4U);
    const char *names[] = {"OTG1", "UART6", "UART3", "UART1"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(seen[i].name, names[i]);
    }
    EXPECT_EQ(seen[2].prio, 60);
    EXPECT_EQ(unbuffered_prio, 181) << "owner at 180: 181, the ceiling";
    EXPECT_EQ(rx.name, "UART_RX");
    EXPECT_EQ(rx.prio, 60);
}

TEST(UARTDriverTest, WritesBeforeBeginAndAfterEnd)
{
    Bench bench;
    UARTDriver port(2);
    // The results start at 1, so a zero shows that the call itself refused the data.
    size_t before = 1, after = 1;
    uint32_t space_after = 1;
    bench.run([&] {
        before = port.write(HELLO, sizeof(HELLO));
        port.begin(57600);
        port.end();
        after = port.write(HELLO, sizeof(HELLO));
        space_after = port.txspace();
    });
    EXPECT_EQ(before, 0U);
    EXPECT_EQ(after, 0U);
    EXPECT_EQ(space_after, 0U);
    EXPECT_FALSE(port.is_initialized());
}

// Rings are resized by begin and end while another thread writes, with a
// free that gives way to other threads: writes only ever reach live
// storage (AddressSanitizer watches), and the port works afterwards.
TEST(UARTDriverTest, BeginAndEndResizeTheRingWhileAnotherThreadWrites)
{
    struct GivingWay {
        static void *alloc(size_t n) { return calloc(1, n); }
        static void release(void *p)
        {
            // The sleep after the free lets the writer run in the middle of a resize. A ring still
            // pointing at the freed block would then be written to, which AddressSanitizer
            // reports.
            free(p);
            chThdSleepMicroseconds(100);
        }
    };
    // Installed before the port exists, so its rings are allocated and released through the same
    // pair of functions throughout the run.
    ByteBuffer::set_allocator(GivingWay::alloc, GivingWay::release);
    Bench bench;
    UARTDriver port(2);
    size_t written = 0;
    bench.run([&] {
        port.begin(57600, 0, 512);
        static uint8_t wa[4096] __attribute__((aligned(8)));
        struct Ctx {
            UARTDriver *port;
            size_t *written;
            bool stop;
        } ctx{&port, &written, false};
        // At priority 100 the writer is below the thread that resizes, so it gets its turn when
        // that thread sleeps, either in release or between rounds.
        chThdCreateStatic(
            wa, sizeof(wa), 100,
            [](void *arg) {
                Ctx *c = static_cast<Ctx *>(arg);
                uint8_t chunk[50];
                memset(chunk, 'x', sizeof(chunk));
                while (!c->stop) {
                    *c->written += c->port->write(chunk, sizeof(chunk));
                    chThdSleepMicroseconds(70);
                }
            },
            &ctx);
        const uint16_t sizes[] = {2048, 512, 1024, 4096, 256};
        for (uint32_t i = 0; i < 60; i++) {
            // In rounds 6, 13 and so on up to 55 the port is closed first, so begin is tried from
            // both an open and a closed port. A begin always follows, which leaves the port open
            // after the last round.
            if (i % 7 == 6) {
                port.end();
            }
            port.begin(i % 2 ? 57600 : 115200, 0, sizes[i % 5]);
            // The pause varies from 250 to 398 µs, so resizes fall at different points of the
            // writer's 70 µs rhythm.
            chThdSleepMicroseconds(250 + 37 * (i % 5));
        }
        // ctx lives in this lambda, so the writer must see the flag and leave its loop before the
        // lambda returns. The 5 ms sleep covers its 70 µs pause many times over.
        ctx.stop = true;
        sleep_ms(5);
    });
    // Put back before the port goes out of scope, because a ring released through GivingWay would
    // call a kernel sleep after run has returned.
    ByteBuffer::set_allocator(nullptr, nullptr);
    EXPECT_GT(written, 0U);
    EXPECT_TRUE(port.is_initialized());
}

TEST(UARTDriverTest, StatisticsLine)
{
    Bench bench;
    UARTDriver usb(0);
    UARTDriver port(2);
    ExpandingString first, second, usb_line;
    bench.run([&] {
        usb.begin(115200);
        port.begin(115200);
        sleep_ms(100);
        ExpandingString discard;
        port.uart_info(discard); // starts the period
        uint8_t data[100];
        memset(data, 'u', sizeof(data));
        (void)port.write(data, sizeof(data));
        bench.usart3.receive(data, 50);
        sleep_ms(1000);
        port.uart_info(first);
        // Each call reports the bytes since the previous one and starts a new period, so a second
        // call straight away must show zeros.
        port.uart_info(second);
        usb.uart_info(usb_line);
    });
    // 100 bytes in 1000 ms: 1000 bit/s at 10 bits a byte; 50 received: 500.
    EXPECT_STREQ(first.get_string(), "UART3 TX =     100 RX*=      50 TXBD=  1000 RXBD=   500\n");
    EXPECT_STREQ(second.get_string(), "UART3 TX =       0 RX*=       0 TXBD=     0 RXBD=     0\n");
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // counts open.
    EXPECT_EQ(std::string(usb_line.get_string()).rfind("OTG1  TX =", 0), 0U)
        << usb_line.get_string();
}

// The host's line rate and the rate given to begin are separate: get_usb_baud must return the
// terminal's 115200, while get_baud_rate keeps the 57600 passed in.
TEST(UARTDriverTest, UsbPortCarriesBothWaysOnceConfigured)
{
    Bench bench;
    UARTDriver usb(0);
    std::string got;
    uint32_t usb_baud = 0;
    bool connected_before = true;
    bench.run([&] {
        connected_before = ChibiOS::usb_connected();
        usb.begin(57600);
        // Gives the simulated host time to enumerate the device before either side sends.
        sleep_ms(10);
        usb.write("console up\n");
        const uint8_t typed[] = {'s', 't', 'a', 't', 'u', 's'};
        bench.usb_host.send(typed, sizeof(typed));
        sleep_ms(10);
        uint8_t buf[16];
        const ssize_t n = usb.read(buf, sizeof(buf));
        if (n > 0) {
            got.assign(reinterpret_cast<char *>(buf), size_t(n));
        }
        usb_baud = usb.get_usb_baud();
    });
    EXPECT_TRUE(bench.usb_host.enumerated());
    EXPECT_FALSE(connected_before);
    EXPECT_TRUE(ChibiOS::usb_connected()) << "the pin driver learns that USB is connected";
    EXPECT_EQ(bench.usb_out.text, "console up\n");
    EXPECT_EQ(got, "status");
    EXPECT_EQ(usb_baud, 115200U) << "the terminal's rate, not the firmware's";
    EXPECT_EQ(usb.get_baud_rate(), 57600U);
    // The bandwidth doesn't follow the baud rate, since 57600 baud at 10 bits a byte would give
    // just 5760.
    EXPECT_EQ(usb.bw_in_bytes_per_second(), 204800U);
}

} // namespace
