/*
 * Carries a USART's DMA requests to the simulated DMA streams, one byte at a time. The USART's CR3
 * bit gates the request; then a table of possible streams is searched for one that is enabled and
 * programmed for this USART, and the byte moves through it. Nothing is cached here: the registers
 * are looked up on each call, so a reprogrammed stream counts from the next byte.
 */
#include "platform/serial/host/UsartDmaHost.hpp"

#include "platform/stm32/host/TimerDmaHost.hpp"

namespace {

struct Request {
    uint8_t instance;
    bool tx;
    uint8_t stream; // 0-15
    uint8_t channel;
};

// Row order sets the priority, as the first match wins: if both USART1 receive streams are enabled
// and set up for it, DMA2 stream 2 gets the bytes and stream 5 none.
constexpr Request REQUESTS[] = {
    {1, false, stm32::dma_stream_id(2, 2), 4}, {1, false, stm32::dma_stream_id(2, 5), 4},
    {1, true, stm32::dma_stream_id(2, 7), 4},  {3, false, stm32::dma_stream_id(1, 1), 4},
    {3, true, stm32::dma_stream_id(1, 3), 4},  {3, true, stm32::dma_stream_id(1, 4), 7},
    {6, false, stm32::dma_stream_id(2, 1), 5}, {6, false, stm32::dma_stream_id(2, 2), 5},
    {6, true, stm32::dma_stream_id(2, 6), 5},  {6, true, stm32::dma_stream_id(2, 7), 5},
};

// The enabled stream serving the request, or NUM_DMA_STREAMS.
uint8_t active_stream(const SerialDriver *sdp, bool tx)
{
    for (const Request &r : REQUESTS) {
        if (r.instance == sdp->instance && r.tx == tx && stm32::dmaStreamIsEnabled(r.stream) &&
            hk_usart_dma_serves(sdp, r.stream, tx)) {
            return r.stream;
        }
    }
    // One past the last valid stream number, so callers test for id < NUM_DMA_STREAMS before using
    // it.
    return stm32::NUM_DMA_STREAMS;
}

} // namespace

bool hk_usart_dma_serves(const SerialDriver *sdp, uint8_t id, bool tx)
{
    const stm32::DmaStreamRegs &regs = stm32::dma_host_stream(id);
    // The channel selection is bits 25 to 27: a cr of 0x08000000 selects channel 4.
    const uint8_t channel = uint8_t((regs.cr >> 25) & 7);
    const bool m2p = (regs.cr & stm32::STM32_DMA_CR_DIR_M2P) != 0;
    for (const Request &r : REQUESTS) {
        if (r.instance == sdp->instance && r.tx == tx && r.stream == id && r.channel == channel) {
            // Returning at once is right because no two rows share USART, direction, stream and
            // channel.
            return m2p == tx && regs.par == hk_usart_dr_address(sdp);
        }
    }
    return false;
}

bool hk_usart_dma_receiveI(SerialDriver *sdp, uint8_t b)
{
    if ((sdp->config.cr3 & USART_CR3_DMAR) == 0) {
        return false;
    }
    const uint8_t id = active_stream(sdp, false);
    return id < stm32::NUM_DMA_STREAMS && stm32::dma_host_put_byte(id, b);
}

bool hk_usart_dma_transmitI(SerialDriver *sdp, uint8_t *b)
{
    if ((sdp->config.cr3 & USART_CR3_DMAT) == 0) {
        return false;
    }
    const uint8_t id = active_stream(sdp, true);
    return id < stm32::NUM_DMA_STREAMS && stm32::dma_host_get_byte(id, b);
}

uint32_t hk_usart_dma_tx_pendingI(const SerialDriver *sdp)
{
    if ((sdp->config.cr3 & USART_CR3_DMAT) == 0) {
        return 0;
    }
    const uint8_t id = active_stream(sdp, true);
    return id < stm32::NUM_DMA_STREAMS ? stm32::dma_host_stream(id).ndtr : 0;
}
