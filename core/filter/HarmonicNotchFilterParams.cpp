/*
 * Describes the harmonic notch settings as a constant table that ties each parameter to a private
 * member by byte offset.
 */
#include "core/filter/HarmonicNotchFilterParams.hpp"

#include <cstddef>
#include <type_traits>

using Type = HK_ControlParamInfo::Type;
using P = HarmonicNotchFilterParams;

// Each type must match its member's width, and each default repeats the member's initialiser in
// the header, so change both together.
const HK_ControlParamInfo HarmonicNotchFilterParams::PARAM_TABLE[] = {
    // index name     type         offset                        ctor   default flags
    {1, "ENABLE", Type::INT8, offsetof(P, _enable), false, 0.0f, HK_ControlParamInfo::FLAG_ENABLE},
    {2, "FREQ", Type::FLOAT, offsetof(P, _center_freq_hz), false, 80.0f, 0},
    {3, "BW", Type::FLOAT, offsetof(P, _bandwidth_hz), false, 40.0f, 0},
    {4, "ATT", Type::FLOAT, offsetof(P, _attenuation_dB), false, 40.0f, 0},
    {5, "HMNCS", Type::INT32, offsetof(P, _harmonics), false, 3.0f, 0},
    {6, "REF", Type::FLOAT, offsetof(P, _reference), false, 0.0f, 0},
    {7, "MODE", Type::INT8, offsetof(P, _tracking_mode), false, 1.0f, 0},
    {8, "OPTS", Type::INT16, offsetof(P, _options), false, 0.0f, 0},
    {9, "FM_RAT", Type::FLOAT, offsetof(P, _freq_min_ratio), false, 1.0f, 0},
};
// Must follow the table, because the header declares the array without a size.
const uint8_t HarmonicNotchFilterParams::PARAM_COUNT = sizeof(PARAM_TABLE) / sizeof(PARAM_TABLE[0]);

// Adding a virtual function or a public data member beside the private ones stops the build here.
static_assert(std::is_standard_layout<HarmonicNotchFilterParams>::value,
              "parameter offsets need a standard-layout group");
