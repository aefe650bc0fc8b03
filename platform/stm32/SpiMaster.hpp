// The SPI master driver of the STM32F405 as the board port calls it: one
// driver record per peripheral (SPID1 to SPID3), started with a
// configuration (chip-select pad, CR1 with the clock divider and the clock
// polarity and phase), a bus lock shared by the users of a peripheral, and
// DMA operations that run in the background and wake the thread that
// waits for them.
//
// Waiting: start an operation with the kernel lock held, mark the driver
// SPI_ACTIVE, then suspend on `thread` with chThdSuspendTimeoutS(). The DMA
// completion interrupt sets SPI_READY, calls the end callback (if any) and
// resumes the thread with MSG_OK. On a timeout the caller stops the
// operation with spiAbort(), which guarantees no later completion and no
// further writes into the receive buffer.
//
// Buffers must stay valid until completion or abort. The chip's DMA reaches
// main RAM only; the caller copies other buffers through bounce buffers.
//
// On the host the operations reach the SpiHardware attached with
// attach_spi_hardware() (platform/stm32/host/SpiHardware.hpp), normally the
// simulator's SPI bus models; without one every operation completes at once
// and reads 0xFF.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"
#include "platform/stm32/Pal.hpp"

#include <cstdint>

namespace stm32 {

// CR1 fields (reference manual, SPI_CR1).
constexpr uint16_t SPI_CR1_CPHA = 1u << 0;
constexpr uint16_t SPI_CR1_CPOL = 1u << 1;
constexpr uint8_t SPI_CR1_BR_SHIFT = 3;
constexpr uint16_t SPI_CR1_BR_MASK = 7u << SPI_CR1_BR_SHIFT;
constexpr uint16_t SPI_CR1_MODE_MASK = SPI_CR1_CPHA | SPI_CR1_CPOL;

// Peripheral clock per SPI number, Hz (SPI1 on APB2, SPI2/3 on APB1).
uint32_t spi_kernel_clock_hz(uint8_t spi_num);

struct SPIDriver;

struct SPIConfig {
    uint8_t ssport;                  // chip-select port (PORT_A...)
    uint8_t sspad;                   // chip-select pad
    uint16_t cr1;                    // divider bits | CPOL/CPHA
    uint16_t cr2;                    // 0 on this board
    void (*end_cb)(SPIDriver *spip); // run in the completion interrupt; may be null
};

enum SPIState : uint8_t { SPI_STOP = 0, SPI_READY = 1, SPI_ACTIVE = 2 };

struct SPIDriver {
    uint8_t spi_num;           // 1 to 3
    uint8_t state;             // SPIState
    const SPIConfig *config;   // while started
    thread_reference_t thread; // the thread waiting for completion
    mutex_t mutex;             // spiAcquireBus / spiReleaseBus
    uint64_t pending_event;    // host: the completion event in flight, 0 when none
};

extern SPIDriver SPID1;
extern SPIDriver SPID2;
extern SPIDriver SPID3;

// Resets the three driver records (stopped, bus locks free). Start-up only.
void spiInit();
// Starts (or reconfigures) the peripheral with config (kept, not copied).
void spiStart(SPIDriver *spip, const SPIConfig *config);
void spiStop(SPIDriver *spip);
void spiAcquireBus(SPIDriver *spip);
void spiReleaseBus(SPIDriver *spip);
// I-class: start a DMA operation of n bytes. Exchange sends txbuf and
// receives into rxbuf; send discards what comes in; receive sends zeros;
// ignore clocks n idle bytes (data line high) and keeps nothing.
void spiStartExchangeI(SPIDriver *spip, uint32_t n, const void *txbuf, void *rxbuf);
void spiStartSendI(SPIDriver *spip, uint32_t n, const void *txbuf);
void spiStartReceiveI(SPIDriver *spip, uint32_t n, void *rxbuf);
void spiStartIgnoreI(SPIDriver *spip, uint32_t n);
// Thread context: stops the operation in progress (none: nothing) and
// returns the driver to SPI_READY.
void spiAbort(SPIDriver *spip);

} // namespace stm32
