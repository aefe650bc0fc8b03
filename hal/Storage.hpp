#pragma once
// HK_HAL::Storage: the board's persistent byte store (parameters, mission,
// fence and the rest), read and written at byte offsets. The board keeps a
// RAM mirror and writes changed lines to flash from its storage thread.

#include <cstddef>
#include <cstdint>

namespace HK_HAL {

class Storage {
public:
    // Size of the whole store in bytes.
    static constexpr size_t STORAGE_SIZE = 15360;

    virtual ~Storage() = default;

    virtual void init() = 0;
    // Zeroes the whole store in 16-byte blocks through write_block; true.
    virtual bool erase();
    virtual void read_block(void *dst, uint16_t src, size_t n) = 0;
    virtual void write_block(uint16_t dst, const void *src, size_t n) = 0;
    // Called by the storage thread.
    virtual void _timer_tick() = 0;
    virtual bool healthy() = 0;
    // True while changed bytes of the mirror have not all reached flash.
    // Default: nothing pending (a store without a mirror writes through).
    virtual bool flush_pending() { return false; }
    // The RAM mirror and its size; false when there is none.
    virtual bool get_storage_ptr(void *&ptr, size_t &size) = 0;
    // True when the n bytes at offset written so far have reached the
    // persistent medium (no write of them is still pending). Clients that
    // need one write on flash before the next (a list's end marker before
    // the record that points past it) wait on this. Default: true, for
    // stores that write through.
    virtual bool on_flash(uint16_t offset, size_t n) const
    {
        (void)offset;
        (void)n;
        return true;
    }
};

} // namespace HK_HAL
