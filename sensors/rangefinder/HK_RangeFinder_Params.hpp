#pragma once
// HK_RangeFinder_Params: the settings of one rangefinder instance (group
// "1_" .. "9_", "A_" under RNGFND, so RNGFND1_TYPE .. RNGFNDA_TYPE). TYPE
// picks the driver at start-up; the distance limits, pins and scaling are
// read by the drivers at every update.

#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/param/HK_ParamV.hpp"

class HK_RangeFinder_Params {
public:
    HK_RangeFinder_Params();
    HK_RangeFinder_Params(const HK_RangeFinder_Params &) = delete;
    HK_RangeFinder_Params &operator=(const HK_RangeFinder_Params &) = delete;

    static const HK_Param::GroupInfo var_info[];

    HK_Int8 type;                // TYPE: driver selector, 0 none (start-up only)
    HK_Int8 pin;                 // PIN: analog pin, pulse or echo GPIO; -1 not set
    HK_Float scaling;            // SCALING: analog m/V (pulse 1.0, MaxSonar LV 0.0254)
    HK_Float offset;             // OFFSET: analog zero offset, V; pulse adds OFFSET cm
    HK_Int8 function;            // FUNCTION: 0 linear, 1 inverted, 2 hyperbolic
    HK_Int16 min_distance_cm;    // MIN_CM: shortest valid distance, default 20
    HK_Int16 max_distance_cm;    // MAX_CM: longest valid distance, default 700
    HK_Int8 stop_pin;            // STOP_PIN: pulse power-down or HC-SR04 trigger; -1 none
    HK_Int8 ratiometric;         // RMETRIC: analog, 1 ratiometric voltage, 0 absolute
    HK_Int16 powersave_range;    // PWRRNG: pulse power-save terrain height, m; 0 off
    HK_Int8 ground_clearance_cm; // GNDCLEAR: reading on the ground, cm, default 10
    HK_Int8 address;             // ADDR: I2C address, Modbus address, sensor id
    HK_Vector3f pos_offset;      // POS: body-frame position, m
    HK_Int8 orientation;         // ORIENT: Rotation faced, default 25 (down)
};
