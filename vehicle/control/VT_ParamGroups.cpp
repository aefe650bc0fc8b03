/*
 * Copies a controller's parameter entries into a group table the caller owns, putting in the
 * owner's defaults by name.
 */
#include "vehicle/control/VT_ParamGroups.hpp"

#include <cstring>

namespace {

float default_for(const HK_ControlParamInfo &entry, const VT_ParamDefault *defaults,
                  uint8_t n_defaults)
{
    // An entry not marked default_from_ctor keeps its fixed value, even when the owner's list
    // names it.
    if (!entry.default_from_ctor) {
        return entry.default_value;
    }
    for (uint8_t i = 0; i < n_defaults; i++) {
        if (strcmp(defaults[i].name, entry.name) == 0) {
            return defaults[i].value;
        }
    }
    return 0.0f;
}

} // namespace

const HK_Param::GroupInfo *vt_build_group(HK_Param::GroupInfo *out, uint8_t capacity,
                                          const HK_ControlParamInfo *table, uint8_t count,
                                          const VT_ParamDefault *defaults, uint8_t n_defaults)
{
    // Indexed by p.type, so the order here must follow that enumeration.
    static const uint8_t TYPES[] = {HK_PARAM_INT8, HK_PARAM_INT16, HK_PARAM_INT32, HK_PARAM_FLOAT};
    if (capacity == 0) {
        return out;
    }
    // One slot stays free for the end marker: with capacity 16, 11 entries put it in out[11], and
    // 20 entries are cut to 15.
    const uint8_t used = count < capacity ? count : uint8_t(capacity - 1);
    for (uint8_t i = 0; i < used; i++) {
        const HK_ControlParamInfo &p = table[i];
        out[i] = HK_Param::GroupInfo{
            p.name,  ptrdiff_t(p.offset),   {default_for(p, defaults, n_defaults)}, 0,
            p.index, TYPES[uint8_t(p.type)]};
    }
    out[used] = HK_Param::GroupInfo{"", 0, {0.0f}, 0, 0, HK_PARAM_NONE};
    return out;
}
