// One entry of a controller's parameter table: the stored index, the name
// that follows the owner's prefix, the value type, where the value lives
// in the controller object and its default.
//
// The controllers declare these constant tables so that the parameter
// system can bind their members by index, name and offset. A default taken
// from the constructor (the usual case: each instance passes its own)
// is marked so; a fixed default is given in the entry.
#pragma once

#include <cstdint>

struct HK_ControlParamInfo {
    enum class Type : uint8_t {
        INT8,
        INT16,
        INT32,
        FLOAT,
    };

    // Flag bits.
    static constexpr uint8_t FLAG_ENABLE = 1U << 0; // this entry shows the rest of the group

    uint8_t index;    // part of the stored identity; never reused
    const char *name; // appended to the owner's prefix
    Type type;
    uint16_t offset; // byte offset of the member in the owning object
    bool default_from_ctor;
    float default_value; // used when default_from_ctor is false
    uint8_t flags;       // FLAG_ bits
};
