#include "platform/kernel/host/HK_EventQueue.hpp"

#include "platform/kernel/host/HK_KernelCore.hpp"

#include <algorithm>

namespace {

// Orders the heap with the earliest (due, handle) on top.
struct Later {
    template <typename T>
    bool operator()(const T &a, const T &b) const
    {
        return a.due != b.due ? a.due > b.due : a.handle > b.handle;
    }
};

} // namespace

HK_EventQueue::Key HK_EventQueue::insert(uint64_t due, HK_QueueEntry &&entry)
{
    uint32_t slot;
    if (!_free.empty()) {
        slot = _free.back();
        _free.pop_back();
    } else {
        if (_slots.size() > SLOT_MASK) {
            hk_kernel_fatal("kernel", "too many pending timeouts and events");
        }
        slot = uint32_t(_slots.size());
        _slots.emplace_back();
    }
    const uint64_t handle = (++_order << SLOT_BITS) | slot;
    _slots[slot].handle = handle;
    _slots[slot].entry = std::move(entry);
    _heap.push_back(HeapItem{due, handle});
    std::push_heap(_heap.begin(), _heap.end(), Later{});
    return Key{due, handle};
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
    Slot &s = _slots[handle & SLOT_MASK];
    s.handle = 0;
    s.entry.fn = nullptr;
    _free.push_back(uint32_t(handle & SLOT_MASK));
    return true;
}

void HK_EventQueue::settle()
{
    while (!_heap.empty() && !live(_heap.front())) {
        std::pop_heap(_heap.begin(), _heap.end(), Later{});
        _heap.pop_back();
    }
}

bool HK_EventQueue::empty()
{
    settle();
    return _heap.empty();
}

uint64_t HK_EventQueue::first_due()
{
    settle();
    return _heap.front().due;
}

HK_QueueEntry HK_EventQueue::take_first(Key &key)
{
    settle();
    const HeapItem top = _heap.front();
    std::pop_heap(_heap.begin(), _heap.end(), Later{});
    _heap.pop_back();
    key = Key{top.due, top.handle};
    Slot &s = _slots[top.handle & SLOT_MASK];
    HK_QueueEntry e = std::move(s.entry);
    s.entry.fn = nullptr;
    s.handle = 0;
    _free.push_back(uint32_t(top.handle & SLOT_MASK));
    return e;
}

void HK_EventQueue::clear()
{
    _heap.clear();
    _slots.clear();
    _free.clear();
    _order = 0;
}
