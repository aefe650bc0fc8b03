// Host stand-in for the chip's timers and DMA streams: the registers of
// platform/stm32/TimerRegisters.hpp and DmaStreams.hpp kept in memory, with
// a listener told of every timer write and every stream enable and disable.
//
// The simulator's waveform model (sim/board/OutputTimerModel.hpp) is the
// listener: it works out the pin waveforms from the registers, moves burst
// data and finishes streams with dma_host_complete(), which runs the
// stream's handler as the chip's interrupt would. With no listener the
// registers still read back what was written and streams never complete, so
// a driver without a board times out cleanly.
//
// Other peripheral models that serve DMA requests (the USARTs) watch the
// streams with a DmaStreamWatcher and move single data items with
// dma_host_put_byte()/dma_host_get_byte().
//
// Everything here runs on the simulated CPU (kernel context), one caller
// at a time; nothing takes a lock.
#pragma once

#include "platform/stm32/DmaStreams.hpp"
#include "platform/stm32/TimerRegisters.hpp"

namespace stm32 {

class TimerDmaListener {
public:
    // After a write of value to reg of timer tim (the register already
    // holds it; EGR reads back 0).
    virtual void timer_written(uint8_t tim, TimReg reg, uint32_t value) = 0;
    // After stream id was enabled or disabled by the firmware.
    virtual void dma_enabled(uint8_t id) = 0;
    virtual void dma_disabled(uint8_t id) = 0;

protected:
    ~TimerDmaListener() = default;
};

// A peripheral model told of every stream enable and disable, beside the
// timer listener. Watchers stay attached over attach_timer_dma_listener().
class DmaStreamWatcher {
public:
    virtual void dma_stream_changed(uint8_t id, bool enabled) = 0;

protected:
    ~DmaStreamWatcher() = default;
};

// Adds or removes a watcher (borrowed); at most 8 at a time.
void dma_host_add_watcher(DmaStreamWatcher *watcher);
void dma_host_remove_watcher(DmaStreamWatcher *watcher);

// A stream's registers as the firmware last wrote them.
struct DmaStreamRegs {
    uint32_t cr;
    uint32_t ndtr;
    uint32_t par;
    const void *m0ar;
    uint32_t fcr;
};

// Makes listener (borrowed; nullptr detaches) the model of the timers and
// streams. Attaching also clears every register and stream claim, so each
// run or test starts from reset.
void attach_timer_dma_listener(TimerDmaListener *listener);

// The model's side of a timer register (a burst write into CCRx): sets the
// value without telling the listener.
void tim_host_set(uint8_t tim, TimReg reg, uint32_t value);

const DmaStreamRegs &dma_host_stream(uint8_t id);
// Sets the remaining count as the transfer progresses.
void dma_host_set_remaining(uint8_t id, uint32_t remaining);
// Ends a transfer: EN and NDTR cleared, flags set, and the handler run
// when its interrupt is enabled (TCIE for STM32_DMA_ISR_TCIF, TEIE for
// STM32_DMA_ISR_TEIF). Call in interrupt context.
void dma_host_complete(uint8_t id, uint32_t flags);

// One byte-sized request served by an enabled stream. Peripheral to
// memory: stores b at the next memory position; memory to peripheral: takes
// the next byte into *b. Either counts NDTR down and completes the transfer
// (STM32_DMA_ISR_TCIF) on the last item. False, moving nothing, when the
// stream is not enabled or has nothing left. Interrupt context.
bool dma_host_put_byte(uint8_t id, uint8_t b);
bool dma_host_get_byte(uint8_t id, uint8_t *b);

} // namespace stm32
