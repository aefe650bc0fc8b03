// Bounce buffers: DMA-capable stand-ins for caller buffers the DMA
// controllers cannot reach (core-coupled RAM, flash, a misaligned or
// out-of-range block). A driver keeps one record per direction; setup
// substitutes the record's buffer when needed and finish copies received
// bytes back. The record's buffer grows to the largest transfer seen and
// never shrinks.
//
// A null record means "no bounce buffering": every call succeeds and
// leaves the caller's buffer in place. Thread context (growing allocates).
#pragma once

#include <cstdint>

struct bouncebuffer_t {
    uint8_t *dma_buf;  // DMA-capable buffer, null while size is 0
    uint32_t size;     // bytes of dma_buf
    uint8_t *orig_buf; // the caller's buffer it stands in for
    bool busy;         // a transfer through dma_buf is set up
    bool is_sdcard;    // the SD controller's memory kind (unused on this board)
};

// Creates *bouncebuffer with a DMA-capable buffer of initial_size bytes
// (none for 0). Leaves *bouncebuffer null when memory runs out.
void bouncebuffer_init(bouncebuffer_t **bouncebuffer, uint32_t initial_size, bool for_sdcard);
// Before a DMA read of size bytes into *buf: substitutes the record's
// buffer when *buf is not DMA-safe. False (buf unchanged) when the buffer
// cannot grow.
bool bouncebuffer_setup_read(bouncebuffer_t *bouncebuffer, uint8_t **buf, uint32_t size);
// After the read: copies size bytes back when buf is the record's buffer.
void bouncebuffer_finish_read(bouncebuffer_t *bouncebuffer, const uint8_t *buf, uint32_t size);
// Before a DMA write of size bytes from *buf: copies them into the record's
// buffer and substitutes it when *buf is not DMA-safe.
bool bouncebuffer_setup_write(bouncebuffer_t *bouncebuffer, const uint8_t **buf, uint32_t size);
// After the write: clears busy when buf is the record's buffer.
void bouncebuffer_finish_write(bouncebuffer_t *bouncebuffer, const uint8_t *buf);
// Drops a transfer that will not finish.
void bouncebuffer_abort(bouncebuffer_t *bouncebuffer);
