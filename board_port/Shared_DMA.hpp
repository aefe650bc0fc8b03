// ChibiOS::Shared_DMA: hands the chip's 16 DMA streams between the
// peripherals wired to them. Each DMA user (a bus, a serial port, an
// output timer) owns one object naming its one or two streams and two
// callbacks: allocate (set up the hardware stream) and deallocate (release
// it or stop the peripheral). lock() takes the streams for one transfer;
// the previous owner's deallocate and the new owner's allocate run only
// when the owner actually changes, so a peripheral keeps its streams set
// up while nobody else needs them.
//
// Streams are numbered 0-7 for DMA1 and 8-15 for DMA2; a number above 15
// means "no stream" and is skipped. The two streams are always locked
// lower first, so two users of the same pair never deadlock.
//
// Thread context only (stream mutexes are kernel mutexes); the callbacks
// run in the locking thread while it holds the stream mutexes.
#pragma once

#include "hal/Functor.hpp"
#include "platform/kernel/HK_Kernel.hpp"

#include <cstdint>

class ExpandingString;

namespace ChibiOS {

class Shared_DMA {
public:
    FUNCTOR_TYPEDEF(dma_allocate_fn_t, void, Shared_DMA *);
    FUNCTOR_TYPEDEF(dma_deallocate_fn_t, void, Shared_DMA *);

    static constexpr uint8_t NUM_STREAMS = 16;
    static constexpr uint8_t NO_STREAM = 0xFF;

    Shared_DMA(uint8_t stream1, uint8_t stream2, dma_allocate_fn_t allocate,
               dma_deallocate_fn_t deallocate);
    ~Shared_DMA();

    Shared_DMA(const Shared_DMA &) = delete;
    Shared_DMA &operator=(const Shared_DMA &) = delete;

    // Blocks until both streams are this object's; see the header comment.
    void lock();
    // Releases the streams, higher first; on success (and once statistics
    // exist) counts a transaction on each.
    void unlock(bool success = true);
    bool is_locked() const { return _have_lock; }
    // True when the current lock had to wait for another thread.
    bool lock_was_contended() const { return _contention; }

    // Initialises the 16 stream mutexes. Start-up, once, before any lock.
    static void init();
    // True for the streams two peripherals of this board share: DMA1
    // streams 3, 4 and 7.
    static bool is_shared(uint8_t stream);
    // "DMAV1\n", then one line per stream with counts since the last
    // report (the first call only starts the counting).
    static void dma_info(ExpandingString &str);

    // The lower and higher stream of this user.
    uint8_t stream1() const { return _stream1; }
    uint8_t stream2() const { return _stream2; }

private:
    // Locks one stream; true when it had another holder.
    bool lock_stream(uint8_t stream);
    void unlock_stream(uint8_t stream, bool success);

    uint8_t _stream1;
    uint8_t _stream2;
    dma_allocate_fn_t _allocate;
    dma_deallocate_fn_t _deallocate;
    bool _have_lock = false;
    bool _contention = false;
};

} // namespace ChibiOS
