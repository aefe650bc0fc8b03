// Host side of the USARTs' DMA requests: which streams a USART's receive
// and transmit requests reach, and the single-byte moves a USART model
// makes through them.
//
// A request is served by a stream that is enabled, selects the USART's
// request channel (DMA_SxCR CHSEL), points at the USART's data register and
// runs in the request's direction. The mapping is the chip's for the
// USARTs of this board: USART1 RX on DMA2 stream 2 or 5 channel 4, TX on
// DMA2 stream 7 channel 4; USART3 RX on DMA1 stream 1 channel 4, TX on DMA1
// stream 3 channel 4 or stream 4 channel 7; USART6 RX on DMA2 stream 1 or 2
// channel 5, TX on DMA2 stream 6 or 7 channel 5.
//
// Interrupt context (the model's line events), kernel lock held.
#pragma once

#include "platform/serial/HK_SerialDriver.hpp"

#include <cstdint>

// True when stream id, as now programmed, serves the USART's transmit (tx)
// or receive request; the stream need not be enabled.
bool hk_usart_dma_serves(const SerialDriver *sdp, uint8_t id, bool tx);

// A received byte handed to the receive request: true when the USART asks
// for DMA (CR3 DMAR) and an enabled stream took it.
bool hk_usart_dma_receiveI(SerialDriver *sdp, uint8_t b);
// The next byte to send from the transmit request: true when the USART asks
// for DMA (CR3 DMAT) and an enabled stream gave one.
bool hk_usart_dma_transmitI(SerialDriver *sdp, uint8_t *b);
// Bytes an enabled transmit stream still has to give.
uint32_t hk_usart_dma_tx_pendingI(const SerialDriver *sdp);
