// The USARTs' DMA paths on the simulated board: which directions use DMA
// for a port, baud rate and options, bytes in and out through the bounce
// buffers, the idle line ending a short transfer, the contention counter
// switching transmit DMA off at low baud rates, and CTS holding transmit
// DMA.
#include "tests/board_port/SerialBench.hpp"

#include "board_port/Shared_DMA.hpp"
#include "core/common/ExpandingString.hpp"
#include "platform/stm32/DmaStreams.hpp"
#include "tests/support/FailingAllocations.hpp"

#include <gtest/gtest.h>

#include <string>

using ChibiOS::Shared_DMA;
using ChibiOS::UARTDriver;
using namespace serial_test;

namespace {

std::string pattern(size_t n, uint8_t seed)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += char('!' + (i * 7 + seed) % 90);
    }
    return s;
}

const uint8_t *bytes(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

// Reads what the port has, for up to wait_ms of polling.
std::string read_all(UARTDriver &port, size_t want, uint32_t wait_ms)
{
    std::string got;
    for (uint32_t t = 0; t <= wait_ms && got.size() < want; t++) {
        uint8_t buf[128];
        const ssize_t n = port.read(buf, sizeof(buf));
        if (n > 0) {
            got.append(reinterpret_cast<char *>(buf), size_t(n));
        } else {
            sleep_ms(1);
        }
    }
    return got;
}

TEST(UARTDriverDma, DirectionsByPortBaudAndOptions)
{
    struct Case {
        const char *what;
        uint8_t port;
        uint32_t baud;
        uint16_t options;
        bool rx_dma, tx_dma;
        const char *marks; // the uart_info line up to the transmit count
    };
    const Case cases[] = {
        {"USART6 has a transmit stream only", 1, 57600, 0, false, true, "UART6 TX*="},
        {"USART6 without transmit DMA", 1, 115200, 0x200, false, false, "UART6 TX ="},
        {"USART3 transmit stream is shared: no DMA at 115200", 2, 115200, 0, true, false,
         "UART3 TX ="},
        {"USART3 above 115200", 2, 230400, 0, true, true, "UART3 TX*="},
        {"USART3 without receive DMA", 2, 230400, 0x100, false, true, "UART3 TX*="},
        {"USART1 both ways", 3, 57600, 0, true, true, "UART1 TX*="},
        {"USART1 with neither", 3, 57600, 0x300, false, false, "UART1 TX ="},
        {"USART1 half duplex", 3, 115200, 0x4, false, false, "UART1 TX ="},
        {"the console has no DMA", 0, 115200, 0, false, false, "OTG1  TX ="},
    };
    for (const Case &c : cases) {
        Bench bench;
        UARTDriver port(c.port);
        ExpandingString info;
        const std::string msg = pattern(100, c.port);
        bench.run([&] {
            (void)port.set_options(c.options);
            port.begin(c.baud);
            sleep_ms(5);
            EXPECT_EQ(port.write(bytes(msg), msg.size()), msg.size()) << c.what;
            sleep_ms(30);
            port.uart_info(info);
        });
        EXPECT_EQ(port.rx_dma_enabled(), c.rx_dma) << c.what;
        EXPECT_EQ(port.tx_dma_enabled(), c.tx_dma) << c.what;
        EXPECT_EQ(port.is_dma_enabled(), c.rx_dma && c.tx_dma) << c.what;
        const std::string line = info.get_string();
        EXPECT_EQ(line.substr(0, 10), c.marks) << c.what << ": " << line;
        const size_t rx = line.find(" RX");
        ASSERT_NE(rx, std::string::npos) << line;
        EXPECT_EQ(line[rx + 3], c.rx_dma ? '*' : ' ') << c.what << ": " << line;
        const Capture *out[] = {&bench.usb_out, &bench.out6, &bench.out3, &bench.out1};
        if (c.port != 0) {
            EXPECT_EQ(out[c.port]->text, msg) << c.what;
        }
    }
}

// No memory for the transmit stream's handle: the port sends without DMA
// and receives with it.
TEST(UARTDriverDma, NoMemoryForTheTransmitStreamSendsWithoutDma)
{
    Bench bench;
    UARTDriver port(3);
    const std::string msg = pattern(100, 9);
    bench.run([&] {
        {
            FailingAllocations none;
            port.begin(57600);
        }
        sleep_ms(5);
        EXPECT_EQ(port.write(bytes(msg), msg.size()), msg.size());
        sleep_ms(30);
    });
    EXPECT_FALSE(port.tx_dma_enabled());
    EXPECT_TRUE(port.rx_dma_enabled());
    EXPECT_EQ(bench.out1.text, msg);
}

TEST(UARTDriverDma, ReceivedBytesArriveIntactAndInOrder)
{
    struct Case {
        const char *what;
        std::vector<size_t> packets; // sent with a gap after each
        uint32_t gap_ms;
    };
    const Case cases[] = {
        {"a burst longer than both bounce buffers", {300}, 0},
        {"a short packet ended by the idle line", {5}, 0},
        {"back-to-back packets alternate the buffers", {40, 64, 1, 63, 65, 40}, 2},
    };
    for (const Case &c : cases) {
        Bench bench;
        UARTDriver port(3); // USART1: receive stream DMA2 stream 2
        std::string sent, got;
        bool waited = false;
        uint64_t waited_after_us = 0;
        bench.run([&] {
            port.begin(115200);
            ASSERT_TRUE(port.rx_dma_enabled());
            uint8_t seed = 0;
            for (size_t n : c.packets) {
                const std::string p = pattern(n, seed++);
                sent += p;
                bench.usart1.receive(bytes(p), p.size());
                sleep_ms(uint32_t(n * 87 / 1000 + c.gap_ms));
            }
            const uint64_t t0 = HK_HostKernel::now_us();
            waited = port.wait_timeout(uint16_t(sent.size() < 400 ? sent.size() : 400), 100);
            waited_after_us = HK_HostKernel::now_us() - t0;
            got = read_all(port, sent.size(), 50);
        });
        EXPECT_TRUE(waited) << c.what;
        EXPECT_EQ(got, sent) << c.what;
        if (c.packets.size() == 1 && c.packets[0] < 64) {
            // Five bytes end at 5 x 87 µs; the idle line one byte later
            // hands them over, not a 64-byte fill.
            EXPECT_EQ(waited_after_us, 6U * 87U) << c.what;
        }
        EXPECT_EQ(SD1.chn.iq.count, 0U) << "nothing through the input queue";
    }
}

TEST(UARTDriverDma, SentBytesLeaveInOrderAtTheLineRate)
{
    Bench bench;
    UARTDriver port(3); // USART1: transmit stream DMA2 stream 7
    const std::string msg = pattern(300, 3);
    bench.run([&] {
        port.begin(115200, 0, 1024);
        ASSERT_TRUE(port.tx_dma_enabled());
        EXPECT_EQ(port.write(bytes(msg), msg.size()), msg.size());
        sleep_ms(100);
    });
    EXPECT_EQ(bench.out1.text, msg);
    ASSERT_EQ(bench.out1.at_us.size(), msg.size());
    // Within each 64-byte transfer the bytes follow each other at the line
    // rate; between transfers the thread starts the next one.
    for (size_t i = 1; i < msg.size(); i++) {
        if (i % UARTDriver::DMA_BOUNCE_BYTES != 0) {
            ASSERT_EQ(bench.out1.at_us[i] - bench.out1.at_us[i - 1], 87U) << "byte " << i;
        }
    }
}

// At low baud rates one 64-byte transfer takes longer than a 16-bit wait
// in µs can hold (and, at 1200 baud, longer than the 100 ms a pass may
// wait): the bytes must still leave back to back at the line rate, never
// stopped and restarted with the line idle in between.
TEST(UARTDriverDma, LowBaudRatesSendAtTheLineRateWithoutGaps)
{
    struct Case {
        uint32_t baud;
        size_t bytes;
    };
    const Case cases[] = {{1200, 40}, {9600, 200}, {19200, 200}};
    for (const Case &c : cases) {
        Bench bench;
        UARTDriver port(3); // USART1
        const std::string msg = pattern(c.bytes, 5);
        // A start bit, 8 data bits and a stop bit.
        const double byte_us = 10.0 * 1e6 / double(c.baud);
        bench.run([&] {
            port.begin(c.baud, 0, 1024);
            ASSERT_TRUE(port.tx_dma_enabled()) << c.baud;
            EXPECT_EQ(port.write(bytes(msg), msg.size()), msg.size());
            sleep_ms(uint32_t(byte_us * double(c.bytes) / 1000.0) + 300);
        });
        EXPECT_EQ(bench.out1.text, msg) << c.baud;
        ASSERT_EQ(bench.out1.at_us.size(), msg.size()) << c.baud;
        // Each byte starts one byte time after the one before (the model
        // keeps whole µs, which may add one).
        size_t gaps = 0;
        std::string first;
        for (size_t i = 1; i < msg.size(); i++) {
            const double gap_us = double(bench.out1.at_us[i] - bench.out1.at_us[i - 1]);
            if (gap_us > byte_us + 2.0 && gaps++ == 0) {
                first = "before byte " + std::to_string(i) + ": " + std::to_string(gap_us) + " us";
            }
        }
        EXPECT_EQ(gaps, 0U) << c.baud << " baud, first " << first;
        const double span_us = double(bench.out1.at_us.back() - bench.out1.at_us.front());
        EXPECT_LE(span_us, (double(c.bytes) - 1.0) * (byte_us + 1.0)) << c.baud;
    }
}

// Another user of USART1's transmit stream that holds it most of the time.
struct Competitor {
    void allocate(Shared_DMA *) {}
    void deallocate(Shared_DMA *) {}
    Shared_DMA dma{
        UARTDriver::serial_tab[3].tx_dma_stream, Shared_DMA::NO_STREAM,
        Shared_DMA::dma_allocate_fn_t::bind<Competitor, &Competitor::allocate>(this),
        Shared_DMA::dma_deallocate_fn_t::bind<Competitor, &Competitor::deallocate>(this)};
};

TEST(UARTDriverDma, ContentionSwitchesTransmitDmaOffAtLowBaudRates)
{
    struct Case {
        uint32_t baud;
        bool dma_stays_on;
    };
    const Case cases[] = {{57600, false}, {115200, false}, {460800, true}};
    for (const Case &c : cases) {
        Bench bench;
        UARTDriver port(3);
        Competitor competitor;
        std::string sent;
        bool dma_at_end = true;
        uint16_t counter = 0;
        ExpandingString info;
        bench.run([&] {
            port.begin(c.baud, 0, 4096);
            static uint8_t wa[4096] __attribute__((aligned(8)));
            chThdCreateStatic(
                wa, sizeof(wa), 100,
                [](void *arg) {
                    Competitor *comp = static_cast<Competitor *>(arg);
                    for (;;) {
                        comp->dma.lock();
                        chThdSleep(500);
                        comp->dma.unlock();
                        chThdSleep(100);
                    }
                },
                &competitor);
            // Keep the port busy for 3 s.
            uint8_t seed = 0;
            for (int ms = 0; ms < 3000; ms += 5) {
                const std::string chunk = pattern(c.baud / 2000, seed++);
                const size_t n = port.write(bytes(chunk), chunk.size());
                sent += chunk.substr(0, n);
                sleep_ms(5);
            }
            sleep_ms(500);
            dma_at_end = port.tx_dma_enabled();
            counter = port.contention_counter();
            port.uart_info(info);
        });
        EXPECT_EQ(dma_at_end, c.dma_stays_on) << c.baud;
        if (c.dma_stays_on) {
            EXPECT_EQ(counter, 0U) << "contention counts only at low baud rates";
        } else {
            EXPECT_GT(counter, UARTDriver::CONTENTION_LIMIT) << c.baud;
            EXPECT_EQ(std::string(info.get_string()).substr(0, 10), "UART1 TX =");
        }
        EXPECT_EQ(bench.out1.text, sent) << "intact through both paths at " << c.baud;
    }
}

// USART1 with RTS and CTS pins, both DMA streams.
const UARTDriver::SerialDef DMA_FLOW_ROW = {1,
                                            false,
                                            UARTDriver::serial_tab[3].rx_dma_stream,
                                            4,
                                            UARTDriver::serial_tab[3].tx_dma_stream,
                                            4,
                                            0x09,
                                            0x0A,
                                            0x0C,
                                            0x0B,
                                            UARTDriver::NO_LINE,
                                            0,
                                            UARTDriver::NO_LINE,
                                            0};

TEST(UARTDriverDma, CtsHighHoldsTransmitDma)
{
    Bench bench;
    UARTDriver port(3, &DMA_FLOW_ROW);
    const std::string msg = pattern(150, 9);
    size_t while_high = 99;
    bench.run([&] {
        port.begin(115200);
        port.set_flow_control(UARTDriver::FLOW_CONTROL_ENABLE);
        ASSERT_TRUE(port.tx_dma_enabled());
        pad_level() = 1; // CTS high: the other side cannot take bytes
        (void)port.write(bytes(msg), msg.size());
        sleep_ms(30);
        while_high = bench.out1.text.size();
        pad_level() = 0;
        sleep_ms(30);
    });
    EXPECT_EQ(while_high, 0U);
    EXPECT_EQ(bench.out1.text, msg);
}

TEST(UARTDriverDma, HalfDuplexOnAnOpenPortStopsTheReceiveStream)
{
    Bench bench;
    UARTDriver port(3);
    const uint8_t rx_stream = UARTDriver::serial_tab[3].rx_dma_stream;
    bool running_before = false, running_after = true;
    std::string got;
    bench.run([&] {
        port.begin(115200);
        running_before = stm32::dmaStreamIsEnabled(rx_stream);
        EXPECT_TRUE(port.set_options(UARTDriver::OPTION_HDPLEX));
        running_after = stm32::dmaStreamIsEnabled(rx_stream);
        port.write("hello");
        sleep_ms(20);
        const uint8_t reply[] = {'o', 'k'};
        bench.usart1.receive(reply, sizeof(reply));
        got = read_all(port, sizeof(reply), 20);
    });
    EXPECT_TRUE(running_before);
    EXPECT_FALSE(running_after);
    EXPECT_FALSE(port.rx_dma_enabled());
    EXPECT_FALSE(port.tx_dma_enabled());
    EXPECT_EQ(bench.out1.text, "hello");
    EXPECT_EQ(got, "ok") << "the port's own echo is dropped, the reply read";
}

} // namespace
