#pragma once
// VT_ParamGroups: parameter group tables for the vehicle's controller
// objects (QV_PID, QV_P, QV_PID_2D, QV_P_2D) with the defaults each owner
// gives its instance. The controllers publish their entries
// (HK_ControlParamInfo: index, name, type, offset); an owner with several
// instances of different defaults needs one table per default set, built
// here from the controller's own table so the two cannot disagree.
//
// Tables are built once, at the first call (static start-up is fine: no
// board access), into storage the caller owns for the program's lifetime.

#include "core/control/HK_ControlParamInfo.hpp"
#include "core/param/HK_Param.hpp"

#include <cstdint>

// A default for one entry, by the entry's name ("P", "IMAX", ...). An
// entry whose name is not listed defaults to 0 (or to its fixed default).
struct VT_ParamDefault {
    const char *name;
    float value;
};

// Fills out[0..count] from a controller's table (count entries) and the
// defaults (n_defaults), ending with the end marker; out must hold
// capacity entries, of which count + 1 are used (a longer controller
// table is cut to capacity - 1 entries). Returns out.
const HK_Param::GroupInfo *vt_build_group(HK_Param::GroupInfo *out, uint8_t capacity,
                                          const HK_ControlParamInfo *table, uint8_t count,
                                          const VT_ParamDefault *defaults, uint8_t n_defaults);

// Room for one controller's table (QV_PID has the most entries, 11).
static constexpr uint8_t VT_GROUP_CAPACITY = 16;
