#pragma once
// Makes the firmware's no-throw allocations fail for a scope: the first
// `successes` still succeed, every later one returns null. Set it where
// only the code under test allocates.
#include "core/common/HK_Allocation.hpp"

class FailingAllocations {
public:
    explicit FailingAllocations(int32_t successes = 0)
    {
        hk_allocation_fail_nothrow_after(successes);
    }
    ~FailingAllocations() { hk_allocation_fail_nothrow_after(-1); }
    FailingAllocations(const FailingAllocations &) = delete;
    FailingAllocations &operator=(const FailingAllocations &) = delete;
};
