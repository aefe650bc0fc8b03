// The FAT layer's clock and heap hooks for these tests: a fixed time, so
// time stamps can be checked, and the host heap.

#include "platform/fat/HK_FatDisk.hpp"

#include <cstdlib>

DWORD get_fattime(void)
{
    // 2026-12-21 12:34:56
    return (DWORD(2026 - 1980) << 25) | (DWORD(12) << 21) | (DWORD(21) << 16) | (12u << 11) |
           (34u << 5) | 28u;
}

void *ff_memalloc(UINT msize)
{
    return msize > 4096 ? nullptr : calloc(1, msize);
}

void ff_memfree(void *mblock)
{
    free(mblock);
}
