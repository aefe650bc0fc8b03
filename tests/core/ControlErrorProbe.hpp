// Test helper: notes the internal-error reports of the control blocks at
// construction and tells which kinds were raised since.
#pragma once

#include <cstdint>

#include "core/control/HK_ControlSupport.hpp"

class ControlErrorProbe {
public:
    ControlErrorProbe() : _start(HK_ControlSupport::error_tally()) {}

    uint32_t invalid_arguments() const
    {
        return HK_ControlSupport::error_tally().invalid_arguments - _start.invalid_arguments;
    }
    uint32_t constrain_nan() const
    {
        return HK_ControlSupport::error_tally().constrain_nan - _start.constrain_nan;
    }
    bool none() const { return invalid_arguments() == 0 && constrain_nan() == 0; }

private:
    HK_ControlSupport::ErrorTally _start;
};
