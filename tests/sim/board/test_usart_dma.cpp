// The simulated USART serving its DMA requests: received bytes land in the
// receive stream's memory and complete it when its count runs out, bytes to
// send leave from the transmit stream's memory at the line rate, and a
// stream programmed for another request is left alone.
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/serial/HK_SerialDriver.hpp"
#include "platform/stm32/DmaStreams.hpp"
#include "platform/stm32/host/TimerDmaHost.hpp"
#include "sim/board/UsartModel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace stm32;

constexpr uint8_t RX_STREAM = dma_stream_id(1, 1); // USART3 RX: channel 4
constexpr uint8_t TX_STREAM = dma_stream_id(1, 4); // USART3 TX: channel 7

// Fresh peripherals for one test or one case. The constructor resets the serial drivers and the
// DMA streams, and the destructor frees both streams so that the next bench can allocate them
// again.
struct DmaBench {
    DmaBench()
    {
        hk_serial_reset_all();
        attach_timer_dma_listener(nullptr); // streams from reset
    }
    ~DmaBench()
    {
        dmaStreamFree(RX_STREAM);
        dmaStreamFree(TX_STREAM);
    }
    sim::UsartModel model{&SD3};
    std::vector<uint64_t> completions_us; // transfer-complete interrupts
    std::vector<std::pair<uint64_t, uint8_t>> sent;
    uint8_t mem[2][8] = {};
};

// on_complete reaches the current bench through this pointer, since the streams are allocated with
// a null argument. A test must set it before its run.
DmaBench *g_bench;

void on_complete(void *arg, uint32_t flags)
{
    (void)arg;
    if ((flags & STM32_DMA_ISR_TCIF) != 0) {
        g_bench->completions_us.push_back(HK_HostKernel::now_us());
    }
}

// Enables the stream last, since the controller takes addresses, count and mode only while a
// stream is off. mem is const for both directions, yet without m2p the stream writes there, so a
// receive needs writable memory. Both tests call this under the system lock.
void program(uint8_t id, uint8_t channel, bool m2p, const void *mem, uint32_t n)
{
    dmaStreamSetPeripheral(id, hk_usart_dr_address(&SD3));
    dmaStreamSetMemory0(id, mem);
    dmaStreamSetTransactionSize(id, n);
    dmaStreamSetMode(id, STM32_DMA_CR_CHSEL(channel) | STM32_DMA_CR_MINC | STM32_DMA_CR_TCIE |
                             (m2p ? STM32_DMA_CR_DIR_M2P : 0));
    dmaStreamEnable(id);
}

void start_usart(uint16_t cr3)
{
    static SerialConfig cfg;
    // Assigned on each call, because an initializer on a static runs only once and would keep the
    // first caller's cr3.
    cfg = {115200, uint16_t(USART_CR1_UE | USART_CR1_TE | USART_CR1_RE), 0, cr3, nullptr};
    sdStart(&SD3, &cfg);
}

void run(const std::function<void()> &fn)
{
    HK_HostKernel::Options opts;
    opts.duration_us = 1000000;
    HK_HostKernel::run(opts, fn);
}

std::string text(const uint8_t *p, size_t n)
{
    return std::string(reinterpret_cast<const char *>(p), n);
}

TEST(UsartModelDma, ReceivedBytesFillTheStreamAndWaitInTheDataRegister)
{
    DmaBench b;
    g_bench = &b;
    uint32_t remaining_mid = 0;
    // Starts at a value the final check rejects, so a lambda that returns early cannot pass by
    // accident.
    size_t queued = 99;
    run([&] {
        ASSERT_TRUE(dmaStreamAllocate(RX_STREAM, 12, on_complete, nullptr));
        start_usart(USART_CR3_DMAR);
        chSysLock();
        program(RX_STREAM, 4, false, b.mem[0], 8);
        chSysUnlock();
        const uint8_t first[] = {'a', 'b', 'c'};
        b.model.receive(first, sizeof(first));
        chThdSleepMilliseconds(2);
        remaining_mid = dmaStreamGetTransactionSize(RX_STREAM);
        // 7 more: 5 fill the stream, the 6th waits in the data register
        // for the next transfer, the 7th overruns it.
        const uint8_t more[] = {'d', 'e', 'f', 'g', 'h', 'i', 'j'};
        b.model.receive(more, sizeof(more));
        chThdSleepMilliseconds(2);
        chSysLock();
        // Re-arms the stream on the second row. It takes the waiting 'i' and then has seven bytes
        // to go, so this transfer raises no second completion.
        program(RX_STREAM, 4, false, b.mem[1], 8);
        chSysUnlock();
        queued = SD3.chn.iq.count;
    });
    EXPECT_EQ(remaining_mid, 5U) << "three of eight moved";
    ASSERT_EQ(b.completions_us.size(), 1U);
    EXPECT_EQ(text(b.mem[0], 8), "abcdefgh");
    EXPECT_EQ(b.mem[1][0], 'i') << "the waiting byte goes to the next transfer";
    EXPECT_EQ(b.mem[1][1], 0);
    EXPECT_EQ(queued, 0U) << "nothing through the input queue with DMA requests on";
}

TEST(UsartModelDma, TransmitStreamSendsAtTheLineRate)
{
    struct Case {
        const char *what;
        uint16_t cr3;
        uint8_t channel;
        size_t sent;
        size_t completions;
    };
    // Bytes leave only when the USART raises DMA requests and the stream is set to channel 7; each
    // of the other rows breaks one of the two conditions.
    const Case cases[] = {
        {"DMA requests on", USART_CR3_DMAT, 7, 6, 1},
        {"no DMA requests", 0, 7, 0, 0},
        {"stream set for another request", USART_CR3_DMAT, 4, 0, 0},
    };
    for (const Case &c : cases) {
        DmaBench b;
        g_bench = &b;
        b.model.set_tx_sink([&](const uint8_t *d, size_t n) {
            for (size_t i = 0; i < n; i++) {
                b.sent.push_back({HK_HostKernel::now_us(), d[i]});
            }
        });
        static const uint8_t data[6] = {'s', 'e', 'r', 'i', 'a', 'l'};
        uint64_t started_us = 0;
        run([&] {
            ASSERT_TRUE(dmaStreamAllocate(TX_STREAM, 12, on_complete, nullptr));
            start_usart(c.cr3);
            chSysLock();
            started_us = HK_HostKernel::now_us();
            program(TX_STREAM, c.channel, true, data, sizeof(data));
            chSysUnlock();
            chThdSleepMilliseconds(5);
        });
        ASSERT_EQ(b.sent.size(), c.sent) << c.what;
        ASSERT_EQ(b.completions_us.size(), c.completions) << c.what;
        // With nothing sent, completions_us is empty and indexing it below would be out of range.
        if (c.sent == 0) {
            continue;
        }
        const uint32_t byte_us = 87; // 10 bits at 115200, rounded up
        for (size_t i = 0; i < b.sent.size(); i++) {
            EXPECT_EQ(b.sent[i].second, data[i]);
            // The sink gets a byte at the end of its time on the line: the first 87 µs after the
            // start, the sixth at 6 x 87 = 522 µs.
            EXPECT_EQ(b.sent[i].first - started_us, (i + 1) * byte_us) << "byte " << i;
        }
        // The sixth byte is taken at 435 µs, when the fifth has left, one byte time before it
        // reaches the sink.
        EXPECT_EQ(b.completions_us[0] - started_us, 5 * byte_us)
            << "complete when the last byte is taken, as it starts to leave";
        EXPECT_NE(SD3.usart_sr & USART_SR_TC, 0U) << "transmission end after the last byte";
    }
}

} // namespace
