#include "sensors/airspeed/HK_Airspeed_Params.hpp"

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define AP_OFS(m) offsetof(HK_Airspeed_Params, m)
const HK_Param::GroupInfo HK_Airspeed_Params::var_info[] = {
    {"TYPE", AP_OFS(type), {0.0f}, HK_Param::FLAG_ENABLE, 1, HK_PARAM_INT8},
    {"USE", AP_OFS(use), {0.0f}, 0, 2, HK_PARAM_INT8},
    {"OFFSET", AP_OFS(offset), {0.0f}, 0, 3, HK_PARAM_FLOAT},
    {"RATIO", AP_OFS(ratio), {2.0f}, 0, 4, HK_PARAM_FLOAT},
    {"PIN", AP_OFS(pin), {0.0f}, 0, 5, HK_PARAM_INT8},
    {"AUTOCAL", AP_OFS(autocal), {0.0f}, 0, 6, HK_PARAM_INT8},
    {"TUBE_ORDR", AP_OFS(tube_order), {2.0f}, 0, 7, HK_PARAM_INT8},
    {"SKIP_CAL", AP_OFS(skip_cal), {0.0f}, 0, 8, HK_PARAM_INT8},
    {"PSI_RANGE", AP_OFS(psi_range), {1.0f}, 0, 9, HK_PARAM_FLOAT},
    {"BUS", AP_OFS(bus), {1.0f}, 0, 10, HK_PARAM_INT8},
    {"DEVID", AP_OFS(bus_id), {0.0f}, 0, 11, HK_PARAM_INT32},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef AP_OFS
#pragma GCC diagnostic pop

HK_Airspeed_Params::HK_Airspeed_Params()
{
    HK_Param::setup_object_defaults(this, var_info);
}
