#pragma once
// Collects the internal errors raised while it lives (one per process at a
// time), so a test can say which kinds its code reported.
#include "hal/InternalErrorReport.hpp"

#include <vector>

namespace ekf3_test {

class InternalErrorCatcher {
public:
    InternalErrorCatcher()
    {
        kinds().clear();
        HK_HAL::InternalErrorReport::set_handlers(&record, nullptr);
    }
    ~InternalErrorCatcher() { HK_HAL::InternalErrorReport::set_handlers(nullptr, nullptr); }
    InternalErrorCatcher(const InternalErrorCatcher &) = delete;
    InternalErrorCatcher &operator=(const InternalErrorCatcher &) = delete;

    static std::vector<HK_HAL::InternalErrorKind> &kinds()
    {
        static std::vector<HK_HAL::InternalErrorKind> k;
        return k;
    }
    size_t count(HK_HAL::InternalErrorKind kind) const
    {
        size_t n = 0;
        for (HK_HAL::InternalErrorKind k : kinds()) {
            n += k == kind ? 1U : 0U;
        }
        return n;
    }

private:
    static void record(HK_HAL::InternalErrorKind kind, uint16_t) { kinds().push_back(kind); }
};

} // namespace ekf3_test
