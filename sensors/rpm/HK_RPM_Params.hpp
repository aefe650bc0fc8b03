#pragma once
// HK_RPM_Params: the settings of one RPM instance (groups RPM1_ and
// RPM2_). Read at every update (10 Hz), except TYPE, read at start-up.

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

class HK_RPM_Params {
public:
    HK_RPM_Params();
    HK_RPM_Params(const HK_RPM_Params &) = delete;
    HK_RPM_Params &operator=(const HK_RPM_Params &) = delete;

    static const HK_Param::GroupInfo var_info[];

    HK_Int8 type;         // TYPE: 0 none, 1/2 GPIO pin, 4 harmonic notch, 5 ESC telemetry
    HK_Float scaling;     // SCALING: multiplier on the measured speed, default 1
    HK_Float maximum;     // MAX: RPM above are not trusted (<= 0: no maximum), default 100000
    HK_Float minimum;     // MIN: RPM below are not trusted, default 10
    HK_Float quality_min; // MIN_QUAL: 0..1, healthy at or above, default 0.5
    HK_Int8 pin;          // PIN: GPIO pin, -1 none
    HK_Int32 esc_mask;    // ESC_MASK: ESCs averaged by type 5
    HK_Int8 esc_telem_outbound_index; // ESC_INDEX: report as ESC (index - 1); 0 off
};
