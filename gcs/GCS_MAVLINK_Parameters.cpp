/*
 * Maps ten parameter names onto the elements of streamRates, and the constructor has HK_Param
 * apply that table's defaults to the new object.
 */
#include "gcs/GCS_MAVLINK_Parameters.hpp"

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The index i gives both the byte offset and the entry's own number, so index 3 lies 3 *
// sizeof(HK_Int16) past the array's start. Each name must therefore keep the index of its entry in
// the streams enum.
#define HK_SR_ENTRY(name, i, def)                                                                  \
    {                                                                                              \
        name, ptrdiff_t(offsetof(GCS_MAVLINK_Parameters, streamRates) + (i) * sizeof(HK_Int16)),   \
            {def}, 0, (i), HK_PARAM_INT16                                                          \
    }
const HK_Param::GroupInfo GCS_MAVLINK_Parameters::var_info[] = {
    HK_SR_ENTRY("RAW_SENS", 0, 1.0f),     HK_SR_ENTRY("EXT_STAT", 1, 1.0f),
    HK_SR_ENTRY("RC_CHAN", 2, 1.0f),      HK_SR_ENTRY("RAW_CTRL", 3, 1.0f),
    HK_SR_ENTRY("POSITION", 4, 1.0f),     HK_SR_ENTRY("EXTRA1", 5, 1.0f),
    HK_SR_ENTRY("EXTRA2", 6, 1.0f),       HK_SR_ENTRY("EXTRA3", 7, 1.0f),
    HK_SR_ENTRY("PARAMS", 8, 10.0f),      HK_SR_ENTRY("ADSB", 9, 0.0f),
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef HK_SR_ENTRY
#pragma GCC diagnostic pop

GCS_MAVLINK_Parameters::GCS_MAVLINK_Parameters()
{
    HK_Param::setup_object_defaults(this, var_info);
}
