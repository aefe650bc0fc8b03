#pragma once
// Watches the system's internal-error record across one operation: tells
// whether exactly the expected kind was raised (and nothing else counted).

#include "core/internal_error/HK_InternalError.hpp"

class ErrorWatch {
public:
    ErrorWatch() : _count(HK::internalerror().count()) {}

    uint32_t raised() const { return HK::internalerror().count() - _count; }

    // True when exactly one error was counted since construction and its
    // bit is set.
    bool raised_once(HK_InternalError::error_t kind) const
    {
        return raised() == 1 && (HK::internalerror().errors() & static_cast<uint32_t>(kind)) != 0;
    }

private:
    uint32_t _count;
};
