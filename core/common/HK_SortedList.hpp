#pragma once
// Sorted lists of 16-bit values (arrays with a separate count), as the CAN
// frame-filter lists of the ground-station link use them: sort, remove
// duplicates, look up, subtract one list from another, count the overlap.
//
// All functions work in place on caller-owned arrays; reentrant, no
// allocation, no lock. Counts are 16-bit throughout.

#include <cstdint>

// Ascending insertion sort of list[0..n) in place.
void insertion_sort_uint16(uint16_t *list, uint16_t n);

// On a sorted list, removes repeated values keeping one of each, order
// kept; returns the new count.
uint16_t remove_duplicates_uint16(uint16_t *list, uint16_t n);

// True when value is in the sorted list[0..n); false for n = 0.
bool bisect_search_uint16(const uint16_t *list, uint16_t n, uint16_t value);

// Removes from list[0..n) every value found in the sorted remove[0..n_remove),
// keeping order; returns the new count.
uint16_t remove_list_uint16(uint16_t *list, uint16_t n, const uint16_t *remove, uint16_t n_remove);

// The number of entries of other[0..n_other) found in the sorted
// list[0..n).
uint16_t common_list_uint16(const uint16_t *list, uint16_t n, const uint16_t *other,
                            uint16_t n_other);
