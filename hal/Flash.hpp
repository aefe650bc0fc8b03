#pragma once
// HK_HAL::Flash: the chip's flash pages, for the storage log and the
// bootloader update. Erasing a page takes up to seconds and stalls the
// bus: callers on the main thread declare an expected delay first.

#include <cstdint>

namespace HK_HAL {

class Flash {
public:
    virtual ~Flash() = default;

    virtual uint32_t getpageaddr(uint32_t page) = 0;
    virtual uint32_t getpagesize(uint32_t page) = 0;
    virtual uint32_t getnumpages() = 0;
    // True when the page was erased.
    virtual bool erasepage(uint32_t page) = 0;
    // Programs count bytes at addr; true on success.
    virtual bool write(uint32_t addr, const void *buf, uint32_t count) = 0;
    // Keeps the flash controller unlocked between writes.
    virtual void keep_unlocked(bool set) = 0;
    virtual bool ispageerased(uint32_t page) = 0;
};

} // namespace HK_HAL
