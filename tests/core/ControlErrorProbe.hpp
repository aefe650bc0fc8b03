// Test helper: notes the internal-error count at construction and tells
// how many errors of a kind were raised since (0 when that kind's bit is
// not set at all).
#pragma once

#include <cstdint>

#include "core/internal_error/HK_InternalError.hpp"

class ControlErrorProbe {
public:
    ControlErrorProbe() : _start(HK::internalerror().count()) {}

    uint32_t raised() const { return HK::internalerror().count() - _start; }
    uint32_t invalid_arguments() const
    {
        return raised_of(HK_InternalError::error_t::invalid_arguments);
    }
    uint32_t constrain_nan() const { return raised_of(HK_InternalError::error_t::cnstring_nan); }
    bool none() const { return raised() == 0; }

private:
    uint32_t raised_of(HK_InternalError::error_t kind) const
    {
        return (HK::internalerror().errors() & static_cast<uint32_t>(kind)) != 0 ? raised() : 0;
    }
    uint32_t _start;
};
