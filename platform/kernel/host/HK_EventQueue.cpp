/*
 * Keeps pending entries as a list linked by slot index, so growth of the pool does not break the
 * links. Insertion takes a freed slot before growing the pool and returns a handle; lookup and
 * erasure go straight from the handle to its slot. Taking the first entry and erasing one both
 * unlink through remove, which puts the slot up for reuse.
 */
#include "platform/kernel/host/HK_EventQueue.hpp"

#include "platform/kernel/host/HK_KernelCore.hpp"

HK_EventQueue::Key HK_EventQueue::insert(uint64_t due, HK_QueueEntry &&entry)
{
    uint32_t slot;
    if (!_free.empty()) {
        slot = _free.back();
        _free.pop_back();
    } else {
        // The highest index that fits the handle's low 20 bits is 1048575, so a full pool holds
        // 1048576 slots.
        if (_slots.size() > SLOT_MASK) {
            hk_kernel_fatal("kernel", "too many pending timeouts and events");
        }
        slot = uint32_t(_slots.size());
        _slots.emplace_back();
    }
    // Behind the last entry due at or before due: at the front when it
    // falls due before all (an event for now), else found from the back.
    uint32_t after = _last;
    if (_first != NONE && due < _slots[_first].due) {
        after = NONE;
    }
    // The strict comparison stops behind equals: adding 20 to 10, 20, 30 passes 30 only.
    while (after != NONE && _slots[after].due > due) {
        after = _slots[after].prev;
    }
    Slot &s = _slots[slot];
    s.due = due;
    // Counting starts at 1, so no handle is 0, the mark of a free slot.
    s.handle = (++_order << SLOT_BITS) | slot;
    s.entry = std::move(entry);
    s.prev = after;
    s.next = after == NONE ? _first : _slots[after].next;
    if (s.next != NONE) {
        _slots[s.next].prev = slot;
    } else {
        _last = slot;
    }
    if (after != NONE) {
        _slots[after].next = slot;
    } else {
        _first = slot;
    }
    return Key{due, s.handle};
}

const HK_QueueEntry *HK_EventQueue::find(uint64_t handle) const
{
    const uint64_t slot = handle & SLOT_MASK;
    if (handle == 0 || slot >= _slots.size() || _slots[slot].handle != handle) {
        return nullptr;
    }
    return &_slots[slot].entry;
}

bool HK_EventQueue::erase(uint64_t handle)
{
    if (find(handle) == nullptr) {
        return false;
    }
    remove(uint32_t(handle & SLOT_MASK));
    return true;
}

HK_QueueEntry HK_EventQueue::take_first(Key &key)
{
    const uint32_t slot = _first;
    Slot &s = _slots[slot];
    key = Key{s.due, s.handle};
    // Moved out first, because remove clears the callback.
    HK_QueueEntry e = std::move(s.entry);
    remove(slot);
    return e;
}

void HK_EventQueue::clear()
{
    _slots.clear();
    _free.clear();
    _first = _last = NONE;
    // Handles repeat from here on, so none from before the clear may be used again.
    _order = 0;
}

void HK_EventQueue::remove(uint32_t slot)
{
    Slot &s = _slots[slot];
    if (s.prev != NONE) {
        _slots[s.prev].next = s.next;
    } else {
        _first = s.next;
    }
    if (s.next != NONE) {
        _slots[s.next].prev = s.prev;
    } else {
        _last = s.prev;
    }
    s.prev = s.next = NONE;
    s.handle = 0;
    s.entry.fn = nullptr;
    _free.push_back(slot);
}
