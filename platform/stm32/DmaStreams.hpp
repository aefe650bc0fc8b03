// The STM32F405 DMA streams as the board port uses them: allocation with
// an interrupt handler, and the per-stream registers (peripheral and memory
// address, transaction count, mode, FIFO, enable and interrupt flags).
//
// Streams are numbered 0 to 15: DMA1 streams 0-7, then DMA2 streams 0-7.
// On the chip these calls are register accesses on the two controllers and
// the stream interrupts dispatch to the allocated handler. In the host build
// the registers are kept in memory (platform/stm32/host/TimerDmaHost.hpp)
// and the simulator's models move the data and raise the interrupts.
//
// Calling context: allocation and freeing from threads; the register calls
// from any context, the interrupt handler included. Field names follow the
// reference manual's DMA_SxCR, DMA_SxFCR and DMA_LISR/HISR descriptions.
#pragma once

#include <cstdint>

namespace stm32 {

constexpr uint8_t NUM_DMA_STREAMS = 16;
constexpr uint8_t dma_stream_id(uint8_t controller, uint8_t stream)
{
    return uint8_t((controller - 1) * 8 + stream);
}

// DMA_SxCR
constexpr uint32_t STM32_DMA_CR_EN = 1u << 0;
constexpr uint32_t STM32_DMA_CR_TEIE = 1u << 2;
constexpr uint32_t STM32_DMA_CR_TCIE = 1u << 4;
constexpr uint32_t STM32_DMA_CR_DIR_M2P = 1u << 6;
constexpr uint32_t STM32_DMA_CR_MINC = 1u << 10;
constexpr uint32_t STM32_DMA_CR_PSIZE_WORD = 2u << 11;
constexpr uint32_t STM32_DMA_CR_MSIZE_WORD = 2u << 13;
constexpr uint32_t STM32_DMA_CR_PL_VERY_HIGH = 3u << 16;
constexpr uint32_t STM32_DMA_CR_CHSEL(uint8_t ch)
{
    return uint32_t(ch & 7) << 25;
}
// DMA_SxFCR: direct mode off (FIFO used), threshold full.
constexpr uint32_t STM32_DMA_FCR_DMDIS = 1u << 2;
constexpr uint32_t STM32_DMA_FCR_FTH_FULL = 3u;
// Stream interrupt flags as handed to the handler (the stream's 6 bits of
// DMA_LISR/HISR, shifted down).
constexpr uint32_t STM32_DMA_ISR_FEIF = 1u << 0;
constexpr uint32_t STM32_DMA_ISR_TEIF = 1u << 3;
constexpr uint32_t STM32_DMA_ISR_TCIF = 1u << 5;

// Interrupt handler of a stream: runs in interrupt context with the
// stream's flags.
using stm32_dmaisr_t = void (*)(void *arg, uint32_t flags);

// Claims stream id with its interrupt at irq_prio and handler fn(arg).
// False when the id is out of range or the stream is already claimed.
bool dmaStreamAllocate(uint8_t id, uint32_t irq_prio, stm32_dmaisr_t fn, void *arg);
// Gives the stream back (disabling it first). Nothing for a free stream.
void dmaStreamFree(uint8_t id);
bool dmaStreamIsAllocated(uint8_t id);

void dmaStreamSetPeripheral(uint8_t id, uint32_t addr);
void dmaStreamSetMemory0(uint8_t id, const void *addr);
// Number of data items to move (NDTR); read back it is the remaining count.
void dmaStreamSetTransactionSize(uint8_t id, uint32_t n);
uint32_t dmaStreamGetTransactionSize(uint8_t id);
void dmaStreamSetMode(uint8_t id, uint32_t cr);
void dmaStreamSetFIFO(uint8_t id, uint32_t fcr);
// Starts the stream (sets EN).
void dmaStreamEnable(uint8_t id);
// Clears EN and waits until the stream has stopped (a few bus cycles).
void dmaStreamDisable(uint8_t id);
bool dmaStreamIsEnabled(uint8_t id);
// Clears the stream's interrupt flags.
void dmaStreamClearInterrupt(uint8_t id);

} // namespace stm32
