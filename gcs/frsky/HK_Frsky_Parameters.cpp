/*
 * Binds each FRSKY_ setting's name, default and storage type to its member, and has the
 * constructor load those defaults into a new object.
 */
#include "gcs/frsky/HK_Frsky_Parameters.hpp"

#include <cstddef>

// Each row finds its member by offset, so members may be reordered freely; the unnamed last row is
// the extra element in the array size.
const HK_Param::GroupInfo HK_Frsky_Parameters::var_info[NUM_PARAMS + 1] = {
    {"UPLINK_ID", offsetof(HK_Frsky_Parameters, uplink_id), {13.0f}, 0, 0, HK_PARAM_INT8},
    {"DNLINK_ID", offsetof(HK_Frsky_Parameters, dnlink_id), {27.0f}, 0, 1, HK_PARAM_INT8},
    {"DNLINK1_ID", offsetof(HK_Frsky_Parameters, dnlink1_id), {20.0f}, 0, 2, HK_PARAM_INT8},
    {"DNLINK2_ID", offsetof(HK_Frsky_Parameters, dnlink2_id), {7.0f}, 0, 3, HK_PARAM_INT8},
    {"OPTIONS", offsetof(HK_Frsky_Parameters, options), {0.0f}, 0, 4, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

HK_Frsky_Parameters::HK_Frsky_Parameters()
{
    HK_Param::setup_object_defaults(this, var_info);
}
