/*
 * Ties each setting's name to a member's offset, default, index and type, and applies the defaults
 * on construction.
 */
#include "sensors/airspeed/HK_Airspeed_Params.hpp"

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define ARSPD_OFS(m) offsetof(HK_Airspeed_Params, m)
// The type in each row must match the member it points to, since access goes through a raw offset.
// The nameless HK_PARAM_NONE row marks the end, as the table is passed on without a length.
const HK_Param::GroupInfo HK_Airspeed_Params::var_info[] = {
    {"TYPE", ARSPD_OFS(type), {0.0f}, HK_Param::FLAG_ENABLE, 1, HK_PARAM_INT8},
    {"USE", ARSPD_OFS(use), {0.0f}, 0, 2, HK_PARAM_INT8},
    {"OFFSET", ARSPD_OFS(offset), {0.0f}, 0, 3, HK_PARAM_FLOAT},
    {"RATIO", ARSPD_OFS(ratio), {2.0f}, 0, 4, HK_PARAM_FLOAT},
    {"PIN", ARSPD_OFS(pin), {0.0f}, 0, 5, HK_PARAM_INT8},
    {"AUTOCAL", ARSPD_OFS(autocal), {0.0f}, 0, 6, HK_PARAM_INT8},
    {"TUBE_ORDR", ARSPD_OFS(tube_order), {2.0f}, 0, 7, HK_PARAM_INT8},
    {"SKIP_CAL", ARSPD_OFS(skip_cal), {0.0f}, 0, 8, HK_PARAM_INT8},
    {"PSI_RANGE", ARSPD_OFS(psi_range), {1.0f}, 0, 9, HK_PARAM_FLOAT},
    {"BUS", ARSPD_OFS(bus), {1.0f}, 0, 10, HK_PARAM_INT8},
    {"DEVID", ARSPD_OFS(bus_id), {0.0f}, 0, 11, HK_PARAM_INT32},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef ARSPD_OFS
#pragma GCC diagnostic pop

HK_Airspeed_Params::HK_Airspeed_Params()
{
    HK_Param::setup_object_defaults(this, var_info);
}
