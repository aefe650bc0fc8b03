/*
 * Defines the tables that tie each group's parameter names to member offsets, defaults, flags,
 * indexes and types. Each table ends with a row of type HK_PARAM_NONE, and the compass table
 * points to the nested one, whose offsets count from the start of NestedParams.
 */
#include "tests/core/param/ParamTables.hpp"

namespace param_test {

using P = HK_Param;

const P::GroupInfo SchedParams::var_info[] = {
    {"LOOP_RATE", offsetof(SchedParams, loop_rate), {50.0f}, 0, 0, HK_PARAM_INT16},
    {"DEBUG", offsetof(SchedParams, debug), {0.0f}, 0, 1, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

const P::GroupInfo NestedParams::var_info[] = {
    {"GAIN", offsetof(NestedParams, gain), {1.5f}, 0, 2, HK_PARAM_FLOAT},
    {"MODE", offsetof(NestedParams, mode), {0.0f}, 0, 0, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

const P::GroupInfo CompassParams::var_info[] = {
    {"OFS", offsetof(CompassParams, ofs), {0.0f}, 0, 0, HK_PARAM_VECTOR3F},
    {"DEC", offsetof(CompassParams, dec), {0.0f}, 0, 1, HK_PARAM_FLOAT},
    {"N_",
     offsetof(CompassParams, nested),
     {NestedParams::var_info},
     P::FLAG_NESTED_OFFSET,
     5,
     HK_PARAM_GROUP},
    {"DEV_ID", offsetof(CompassParams, dev_id), {0.0f}, 0, 3, HK_PARAM_INT32},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

// ENABLE defaults to 0, so SCALE and ORDER start out hidden; they are the two scalars by which
// COUNT_FLOW_OFF and COUNT_FLOW_ON differ.
const P::GroupInfo FlowParams::var_info[] = {
    {"ENABLE", offsetof(FlowParams, enable), {0.0f}, P::FLAG_ENABLE, 0, HK_PARAM_INT8},
    {"SCALE", offsetof(FlowParams, scale), {1.0f}, 0, 1, HK_PARAM_FLOAT},
    {"ORDER", offsetof(FlowParams, order), {3.0f}, 0, 2, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

} // namespace param_test
