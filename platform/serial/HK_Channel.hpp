// HK_Channel: the byte-stream half that the serial (USART) driver and the
// serial-over-USB driver share: an input queue filled by the peripheral, an
// output queue drained by it, and an event source that reports what the
// peripheral did (output empty, transmission end, parity error).
//
// The board port reads and writes a channel only without waiting
// (chnReadTimeout/chnWriteTimeout with TIME_IMMEDIATE); the peripheral side
// (the USART's interrupt handler on the chip, the simulator's port models on
// the host) uses the I-class queue calls with the kernel lock held or from
// interrupt context. The queues are plain rings guarded by the kernel lock:
// only one context touches them at a time.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"

#include <cstddef>
#include <cstdint>

// Event flags broadcast on HK_Channel::event.
constexpr eventflags_t CHN_CONNECTED = 1u << 0;
constexpr eventflags_t CHN_DISCONNECTED = 1u << 1;
constexpr eventflags_t CHN_INPUT_AVAILABLE = 1u << 2;
constexpr eventflags_t CHN_OUTPUT_EMPTY = 1u << 3;
constexpr eventflags_t CHN_TRANSMISSION_END = 1u << 4;
constexpr eventflags_t SD_PARITY_ERROR = 1u << 5;
constexpr eventflags_t SD_FRAMING_ERROR = 1u << 6;
constexpr eventflags_t SD_OVERRUN_ERROR = 1u << 7;

// Size of each queue of a channel, bytes (the driver's buffer size).
constexpr uint16_t HK_CHANNEL_QUEUE_BYTES = 256;

// A fixed ring of HK_CHANNEL_QUEUE_BYTES bytes. Kernel lock held.
struct HK_ByteQueue {
    uint8_t buf[HK_CHANNEL_QUEUE_BYTES];
    uint16_t head;  // index of the oldest byte
    uint16_t count; // bytes stored
};

struct HK_Channel;
// Called with the kernel lock held (I-class) when bytes were put into the
// output queue, so the peripheral can start sending.
using hk_channel_notify_t = void (*)(HK_Channel *chp);

struct HK_Channel {
    HK_ByteQueue iq;
    HK_ByteQueue oq;
    event_source_t event;
    hk_channel_notify_t onotify; // null: nobody to tell
    void *owner;                 // the driver object around this channel
};

// Empties both queues, clears the event source and sets the notifier.
// Init only.
void hk_channel_init(HK_Channel *chp, hk_channel_notify_t onotify, void *owner);

// Copies up to n bytes into the output queue, without waiting whatever
// timeout is given (the board port passes TIME_IMMEDIATE); returns the
// count accepted. Thread context.
size_t chnWriteTimeout(HK_Channel *chp, const uint8_t *bp, size_t n, sysinterval_t timeout);
// Moves up to n received bytes out of the input queue, without waiting;
// returns the count. Thread context.
size_t chnReadTimeout(HK_Channel *chp, uint8_t *bp, size_t n, sysinterval_t timeout);

// Queue calls of the peripheral side; kernel lock held or interrupt context.
// Appends b; false (byte dropped) when the queue is full.
bool hk_queue_putI(HK_ByteQueue *q, uint8_t b);
// Removes the oldest byte into *b; false when empty.
bool hk_queue_getI(HK_ByteQueue *q, uint8_t *b);
// Bytes stored / free.
uint16_t hk_queue_fullI(const HK_ByteQueue *q);
uint16_t hk_queue_emptyI(const HK_ByteQueue *q);
// Drops every stored byte.
void hk_queue_resetI(HK_ByteQueue *q);
