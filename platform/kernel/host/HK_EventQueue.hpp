// The host kernel's virtual-time queue: thread timeouts and sleeps, virtual
// timers, peripheral events and the end of a run, in the order (due time,
// order of insertion).
//
// A binary heap of (due, handle) over a pool of entry slots: inserting and
// taking the first entry cost O(log n) and no allocation once the pool has
// grown, and erasing only frees the slot (the heap item goes stale and is
// dropped when it reaches the top). A handle is the insertion order in its
// high bits and the slot in its low ones, so handles order like insertions
// and a stale handle (its slot since reused) is told apart. Thousands of
// timeouts are armed and mostly disarmed per simulated second, which made
// an ordered map's node allocations and rebalancing a visible cost.
//
// Kernel context only (the token holder), like the rest of the core.
#pragma once

#include "platform/kernel/host/HK_HostKernel.hpp"

#include <cstdint>
#include <utility>
#include <vector>

// Kinds of entries in the virtual-time queue.
enum class HK_QueueItem : uint8_t { STOP, TIMEOUT, TIMER, HOST_EVENT };

struct HK_QueueEntry {
    HK_QueueItem kind;
    void *target;                   // thread_t* or virtual_timer_t*
    const char *name;
    HK_HostKernel::EventFn fn;
};

class HK_EventQueue {
public:
    using Key = std::pair<uint64_t, uint64_t>;  // (due µs, handle)

    // Adds entry at due; returns its key (the handle orders after every
    // earlier insertion).
    Key insert(uint64_t due, HK_QueueEntry &&entry);
    // Drops the pending entry with this handle; false when it already ran,
    // was erased or never was.
    bool erase(uint64_t handle);
    // The pending entry with this handle, or nullptr.
    const HK_QueueEntry *find(uint64_t handle) const;
    bool empty();
    // Due time of the first pending entry. Precondition: !empty().
    uint64_t first_due();
    // Takes the first pending entry out. Precondition: !empty().
    HK_QueueEntry take_first(Key &key);
    void clear();

private:
    static constexpr unsigned SLOT_BITS = 20;
    static constexpr uint64_t SLOT_MASK = (1ull << SLOT_BITS) - 1;

    struct HeapItem {
        uint64_t due;
        uint64_t handle;
    };
    struct Slot {
        uint64_t handle = 0;        // 0 = free
        HK_QueueEntry entry{};
    };

    // Pops stale items until the top is pending (or the heap is empty).
    void settle();
    bool live(const HeapItem &item) const { return _slots[item.handle & SLOT_MASK].handle == item.handle; }

    std::vector<HeapItem> _heap;
    std::vector<Slot> _slots;
    std::vector<uint32_t> _free;
    uint64_t _order = 0;
};
