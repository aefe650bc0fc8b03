#pragma once
// How much heap is still free, as the board reports it.
//
// Growable containers (HK_ExpandingArray) refuse to grow when the heap is
// nearly exhausted rather than take its last bytes. The vehicle base
// (HK_Vehicle::setup) installs the board's query, hal.util's
// available_memory(), first thing at start-up; until then the free memory
// is taken as unlimited.
//
// Context: any thread; the query must not block.

#include <cstdint>

using HK_AvailableMemoryFn = uint32_t (*)();

// Installs the board's query; nullptr restores "unlimited". Init only.
void hk_set_available_memory_fn(HK_AvailableMemoryFn fn);

// Free heap in bytes (UINT32_MAX when no query is installed).
uint32_t hk_available_memory();
