/*
 * Defines one RPM instance's settings table and loads its defaults on construction, before
 * HK_RPM::init() reads TYPE.
 */
#include "sensors/rpm/HK_RPM_Params.hpp"

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define RP_OFS(m) offsetof(HK_RPM_Params, m)
// TYPE 0 creates no back end, and PIN -1 makes the arming check of a pin source fail until a pin
// is chosen.
const HK_Param::GroupInfo HK_RPM_Params::var_info[] = {
    {"TYPE", RP_OFS(type), {0.0f}, HK_Param::FLAG_ENABLE, 1, HK_PARAM_INT8},
    {"SCALING", RP_OFS(scaling), {1.0f}, 0, 2, HK_PARAM_FLOAT},
    {"MAX", RP_OFS(maximum), {100000.0f}, 0, 3, HK_PARAM_FLOAT},
    {"MIN", RP_OFS(minimum), {10.0f}, 0, 4, HK_PARAM_FLOAT},
    {"MIN_QUAL", RP_OFS(quality_min), {0.5f}, 0, 5, HK_PARAM_FLOAT},
    {"PIN", RP_OFS(pin), {-1.0f}, 0, 6, HK_PARAM_INT8},
    {"ESC_MASK", RP_OFS(esc_mask), {0.0f}, 0, 7, HK_PARAM_INT32},
    {"ESC_INDEX", RP_OFS(esc_telem_outbound_index), {0.0f}, 0, 8, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef RP_OFS
#pragma GCC diagnostic pop

HK_RPM_Params::HK_RPM_Params()
{
    HK_Param::setup_object_defaults(this, var_info);
}
