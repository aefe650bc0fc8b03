/*
 * Set-like operations on uint16 arrays, done in place without allocating. The sort comes first:
 * duplicate removal and the binary search both rely on ascending order. Functions that shrink a
 * list return the new length and leave the entries beyond it as leftovers.
 */
#include "core/common/HK_SortedList.hpp"

void insertion_sort_uint16(uint16_t *list, uint16_t n)
{
    for (uint16_t i = 1; i < n; i++) {
        const uint16_t value = list[i];
        uint16_t j = i;
        // The strict comparison stops at equal values, so a list already in order costs one
        // comparison per element.
        while (j > 0 && list[j - 1] > value) {
            list[j] = list[j - 1];
            j--;
        }
        list[j] = value;
    }
}

uint16_t remove_duplicates_uint16(uint16_t *list, uint16_t n)
{
    if (n == 0) {
        return 0;
    }
    uint16_t kept = 1;
    for (uint16_t i = 1; i < n; i++) {
        // Comparing with the last kept value is enough in a sorted list: {3, 3, 5} becomes {3, 5},
        // returning 2.
        if (list[i] != list[kept - 1]) {
            list[kept++] = list[i];
        }
    }
    return kept;
}

bool bisect_search_uint16(const uint16_t *list, uint16_t n, uint16_t value)
{
    uint16_t low = 0;
    uint16_t high = n; // search [low, high)
    while (low < high) {
        const uint16_t mid = static_cast<uint16_t>(low + (high - low) / 2);
        if (list[mid] == value) {
            return true;
        }
        if (list[mid] < value) {
            low = static_cast<uint16_t>(mid + 1);
        } else {
            high = mid;
        }
    }
    return false;
}

// Only remove must be sorted; list may be in any order, which the kept entries retain.
uint16_t remove_list_uint16(uint16_t *list, uint16_t n, const uint16_t *remove, uint16_t n_remove)
{
    uint16_t kept = 0;
    for (uint16_t i = 0; i < n; i++) {
        if (!bisect_search_uint16(remove, n_remove, list[i])) {
            list[kept++] = list[i];
        }
    }
    return kept;
}

// Only list must be sorted. A value repeated in other is counted each time.
uint16_t common_list_uint16(const uint16_t *list, uint16_t n, const uint16_t *other,
                            uint16_t n_other)
{
    uint16_t common = 0;
    for (uint16_t i = 0; i < n_other; i++) {
        if (bisect_search_uint16(list, n, other[i])) {
            common++;
        }
    }
    return common;
}
