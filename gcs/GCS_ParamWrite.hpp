#pragma once
// GCS_ParamWrite: the one check that every parameter write arriving from
// outside goes through (a ground station's PARAM_SET, a transmitter
// script's MAVlite write), so the paths can never drift apart: read-only
// parameters are never written, internal ones only with BRD_OPTIONS bit 2.
//
// Any thread (reads the board options only).

#include "core/param/HK_Param.hpp"

#include <cstdint>

class GCS_ParamWrite {
public:
    // BRD_OPTIONS bit that lets links write internal parameters.
    static constexpr uint32_t BOARD_OPTION_WRITE_INTERNAL = 1U << 2;

    // True when vp (with its find flags) may be written from a link.
    static bool allowed(const HK_Param &vp, uint16_t flags);
};
