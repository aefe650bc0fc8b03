/*
 * Arbitrates DMA streams through a global table holding a mutex, a recorded owner and a deallocate
 * callback per stream. A lock takes the user's mutexes, evicts a different recorded owner and
 * allocates if a stream then has none. Unlocking frees the mutexes but leaves the owner recorded,
 * so the same user can come back without any callback. init() has to run before the first lock
 * because it initialises the mutexes. Counting starts once dma_info() has created the statistics
 * array.
 */
#include "board_port/Shared_DMA.hpp"

#include "board_port/malloc.hpp"
#include "hal/ExpandingString.hpp"

namespace ChibiOS {

namespace {

// The mutex is held for one transfer; owner and deallocate stay set afterwards and tell whose
// set-up the stream still carries.
struct StreamLock {
    mutex_t mutex;
    Shared_DMA *owner;
    Shared_DMA::dma_deallocate_fn_t deallocate;
};

struct StreamStats {
    uint32_t contended_locks;
    uint32_t uncontended_locks;
    uint32_t transactions;
};

StreamLock g_locks[Shared_DMA::NUM_STREAMS];
// Created by the first report; nothing is counted before.
StreamStats *g_stats;

bool valid(uint8_t stream)
{
    return stream < Shared_DMA::NUM_STREAMS;
}

} // namespace

// Sorting the pair here gives lock() its fixed order: 12 and 3 become 3 and 12, and NO_STREAM
// (255) lands in _stream2 beside a real stream.
Shared_DMA::Shared_DMA(uint8_t stream1, uint8_t stream2, dma_allocate_fn_t allocate,
                       dma_deallocate_fn_t deallocate)
    : _stream1(stream1 < stream2 ? stream1 : stream2),
      _stream2(stream1 < stream2 ? stream2 : stream1), _allocate(allocate), _deallocate(deallocate)
{
}

Shared_DMA::~Shared_DMA()
{
    // A user that goes away must not stay recorded as an owner.
    const uint8_t streams[2] = {_stream1, _stream2};
    for (uint8_t s : streams) {
        if (valid(s) && g_locks[s].owner == this) {
            g_locks[s].owner = nullptr;
            g_locks[s].deallocate = dma_deallocate_fn_t();
        }
    }
}

void Shared_DMA::init()
{
    for (StreamLock &l : g_locks) {
        chMtxObjectInit(&l.mutex);
        l.owner = nullptr;
        l.deallocate = dma_deallocate_fn_t();
    }
    // A start of the system: counting begins again with the next report.
    // (The old array belonged to the heap of the run before.)
    g_stats = nullptr;
}

bool Shared_DMA::is_shared(uint8_t stream)
{
    return stream == 3 || stream == 4 || stream == 7;
}

bool Shared_DMA::lock_stream(uint8_t stream)
{
    if (!valid(stream)) {
        return false;
    }
    mutex_t *m = &g_locks[stream].mutex;
    // Sampled before blocking, since afterwards this thread is the owner. A nested lock by the
    // same thread does not count as contended.
    const bool contended = m->owner != nullptr && m->owner != chThdGetSelfX();
    chMtxLock(m);
    return contended;
}

void Shared_DMA::unlock_stream(uint8_t stream, bool success)
{
    if (!valid(stream)) {
        return;
    }
    if (success && g_stats != nullptr) {
        g_stats[stream].transactions++;
    }
    chMtxUnlock(&g_locks[stream].mutex);
}

void Shared_DMA::lock()
{
    const bool contended1 = lock_stream(_stream1);
    const bool contended2 = lock_stream(_stream2);
    _contention = contended1 || contended2;

    const uint8_t streams[2] = {_stream1, _stream2};
    bool need_allocate = false;
    for (uint8_t s : streams) {
        if (!valid(s)) {
            continue;
        }
        StreamLock &l = g_locks[s];
        if (l.owner != nullptr && l.owner != this) {
            Shared_DMA *previous = l.owner;
            // Copied first because the loop below also clears l.deallocate.
            const dma_deallocate_fn_t dealloc = l.deallocate;
            // Clear every stream the previous owner held before its
            // callback runs, so one owner is told only once.
            for (StreamLock &other : g_locks) {
                if (other.owner == previous) {
                    other.owner = nullptr;
                    other.deallocate = dma_deallocate_fn_t();
                }
            }
            dealloc(previous);
        }
        // Also true for a stream just taken from another user, whose owner was cleared above. One
        // allocate call covers both streams even if only one changed hands.
        if (l.owner == nullptr) {
            need_allocate = true;
        }
    }
    if (need_allocate) {
        _allocate(this);
        for (uint8_t s : streams) {
            if (valid(s)) {
                g_locks[s].owner = this;
                g_locks[s].deallocate = _deallocate;
            }
        }
    }
    if (g_stats != nullptr) {
        const bool contended[2] = {contended1, contended2};
        for (uint8_t i = 0; i < 2; i++) {
            if (!valid(streams[i])) {
                continue;
            }
            if (contended[i]) {
                g_stats[streams[i]].contended_locks++;
            } else {
                g_stats[streams[i]].uncontended_locks++;
            }
        }
    }
    _have_lock = true;
}

void Shared_DMA::unlock(bool success)
{
    // Cleared while the mutexes are still held, so that it cannot overwrite the flag set by the
    // next thread locking through this object.
    _have_lock = false;
    unlock_stream(_stream2, success);
    unlock_stream(_stream1, success);
}

void Shared_DMA::dma_info(ExpandingString &str)
{
    if (g_stats == nullptr) {
        // The array starts zeroed, so the first report normally has just its heading.
        g_stats = static_cast<StreamStats *>(hk_calloc(NUM_STREAMS, sizeof(StreamStats)));
        if (g_stats == nullptr) {
            return;
        }
    }
    str.printf("DMAV1\n");
    for (uint8_t s = 0; s < NUM_STREAMS; s++) {
        StreamStats &st = g_stats[s];
        if (st.contended_locks == 0 && st.uncontended_locks == 0 && st.transactions == 0) {
            continue;
        }
        // The added 1 keeps the divisor above zero when only transactions were counted; 3
        // contended and 6 uncontended locks give 300 / 10 = 30 %.
        const float contention_pct =
            100.0f * float(st.contended_locks) /
            (float(st.contended_locks) + float(st.uncontended_locks) + 1.0f);
        str.printf("DMA=%1u:%1u TX=%8u ULCK=%8u CLCK=%8u CONT=%4.1f%%\n", unsigned(s / 8 + 1),
                   unsigned(s % 8), unsigned(st.transactions), unsigned(st.uncontended_locks),
                   unsigned(st.contended_locks), double(contention_pct));
        st.contended_locks = 0;
        st.uncontended_locks = 0;
    }
}

} // namespace ChibiOS
