// The USARTs' receive DMA on the simulated board: which ports receive by
// DMA for a baud rate and options, bytes in through the bounce buffers,
// and the idle line ending a short transfer.
#include "tests/board_port/SerialBench.hpp"

#include "core/common/ExpandingString.hpp"
#include "platform/stm32/DmaStreams.hpp"

#include <gtest/gtest.h>

#include <string>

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
        {"USART6 has no receive stream", 1, 57600, 0, false, false, "UART6 TX ="},
        {"USART3", 2, 115200, 0, true, false, "UART3 TX ="},
        {"USART3 without receive DMA", 2, 230400, 0x100, false, false, "UART3 TX ="},
        {"USART1", 3, 57600, 0, true, false, "UART1 TX ="},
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
