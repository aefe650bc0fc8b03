// The host kernel's virtual-time queue: thread timeouts and sleeps, virtual
// timers, peripheral events and the end of a run, in the order (due time,
// order of insertion).
//
// A doubly linked list of entry slots in due order, kept in a pool: taking
// the first entry and erasing one cost O(1), inserting walks back from the
// last entry to its place, and nothing is allocated once the pool has
// grown. The pending entries are few (a few dozen) and most new ones fall
// due after all others (a timeout, the next tick of a model), so the walk
// is short; it beat a binary heap by half on the simulator, where thousands
// of timeouts are armed and mostly disarmed again per simulated second. An
// entry goes behind those of the same due time, so order among equals is
// the insertion order. A handle is the insertion order in its high bits
// and the slot in its low ones, so a stale handle (its slot since reused)
// is told apart.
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
    void *target; // thread_t* or virtual_timer_t*
    const char *name;
    HK_HostKernel::EventFn fn;
};

class HK_EventQueue {
public:
    using Key = std::pair<uint64_t, uint64_t>; // (due µs, handle)

    // Adds entry at due; returns its key (the handle orders after every
    // earlier insertion).
    Key insert(uint64_t due, HK_QueueEntry &&entry);
    // Drops the pending entry with this handle; false when it already ran,
    // was erased or never was.
    bool erase(uint64_t handle);
    // The pending entry with this handle, or nullptr.
    const HK_QueueEntry *find(uint64_t handle) const;
    bool empty() const { return _first == NONE; }
    // Due time of the first pending entry. Precondition: !empty().
    uint64_t first_due() const { return _slots[_first].due; }
    // Takes the first pending entry out. Precondition: !empty().
    HK_QueueEntry take_first(Key &key);
    void clear();

private:
    static constexpr unsigned SLOT_BITS = 20;
    static constexpr uint64_t SLOT_MASK = (1ull << SLOT_BITS) - 1;
    static constexpr uint32_t NONE = 0xFFFFFFFFu;

    struct Slot {
        uint64_t due = 0;
        uint64_t handle = 0;  // 0 = free
        uint32_t prev = NONE; // neighbours in due order while pending
        uint32_t next = NONE;
        HK_QueueEntry entry{};
    };

    // Unlinks a pending slot and frees it.
    void remove(uint32_t slot);

    std::vector<Slot> _slots;
    std::vector<uint32_t> _free;
    uint32_t _first = NONE;
    uint32_t _last = NONE;
    uint64_t _order = 0;
};
