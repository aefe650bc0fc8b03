/*
 * Describes the settings of a rangefinder instance as a table of name, member offset, default,
 * flags, index and storage type, which the constructor hands to HK_Param to give a new object its
 * defaults. A new setting needs a member and a row with an unused index, placed before the empty
 * HK_PARAM_NONE row that ends the table.
 */
#include "sensors/rangefinder/HK_RangeFinder_Params.hpp"

#include <cstddef>

// The indices are part of each stored value's identity: never renumber.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define RP_OFS(m) offsetof(HK_RangeFinder_Params, m)
// The storage type in a row has to match the member's type, since a row refers to its member only
// by offset.
const HK_Param::GroupInfo HK_RangeFinder_Params::var_info[] = {
    {"TYPE", RP_OFS(type), {0.0f}, HK_Param::FLAG_ENABLE, 1, HK_PARAM_INT8},
    {"PIN", RP_OFS(pin), {-1.0f}, 0, 2, HK_PARAM_INT8},
    {"SCALING", RP_OFS(scaling), {3.0f}, 0, 3, HK_PARAM_FLOAT},
    {"OFFSET", RP_OFS(offset), {0.0f}, 0, 4, HK_PARAM_FLOAT},
    {"FUNCTION", RP_OFS(function), {0.0f}, 0, 5, HK_PARAM_INT8},
    {"MIN_CM", RP_OFS(min_distance_cm), {20.0f}, 0, 6, HK_PARAM_INT16},
    {"MAX_CM", RP_OFS(max_distance_cm), {700.0f}, 0, 7, HK_PARAM_INT16},
    {"STOP_PIN", RP_OFS(stop_pin), {-1.0f}, 0, 8, HK_PARAM_INT8},
    {"RMETRIC", RP_OFS(ratiometric), {1.0f}, 0, 10, HK_PARAM_INT8},
    {"PWRRNG", RP_OFS(powersave_range), {0.0f}, 0, 11, HK_PARAM_INT16},
    {"GNDCLEAR", RP_OFS(ground_clearance_cm), {10.0f}, 0, 12, HK_PARAM_INT8},
    {"ADDR", RP_OFS(address), {0.0f}, 0, 23, HK_PARAM_INT8},
    {"POS", RP_OFS(pos_offset), {0.0f}, 0, 49, HK_PARAM_VECTOR3F},
    {"ORIENT", RP_OFS(orientation), {25.0f}, 0, 53, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef RP_OFS
#pragma GCC diagnostic pop

HK_RangeFinder_Params::HK_RangeFinder_Params()
{
    HK_Param::setup_object_defaults(this, var_info);
}
