#pragma once
// HK_Airspeed_Params: the settings of one air or water speed sensor
// (group ARSPD_ for sensor 1, ARSPD2_ for sensor 2). The front end owns
// two; drivers read them through HK_Airspeed_Backend.
//
// Context: main thread (drivers read PIN, PSI_RANGE and BUS at start-up).

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

class HK_Airspeed_Params {
public:
    // Table defaults; the front end sets sensor 1's PIN and BUS on top.
    HK_Airspeed_Params();
    HK_Airspeed_Params(const HK_Airspeed_Params &) = delete;
    HK_Airspeed_Params &operator=(const HK_Airspeed_Params &) = delete;

    static const HK_Param::GroupInfo var_info[];

    HK_Int8 type;       // TYPE: driver (HK_Airspeed::airspeed_type), 0 none
    HK_Int8 use;        // USE: 0 unused, 2 only at zero throttle, else used
    HK_Float offset;    // OFFSET: zero offset, Pa (written by the calibration)
    HK_Float ratio;     // RATIO: speed^2 = RATIO x pressure, default 2
    HK_Int8 pin;        // PIN: analog input of type 2
    HK_Int8 autocal;    // AUTOCAL: stored only
    HK_Int8 tube_order; // TUBE_ORDR: 0 positive, 1 negative, 2 automatic
    HK_Int8 skip_cal;   // SKIP_CAL: non-zero, no start-up zeroing
    HK_Float psi_range; // PSI_RANGE: full scale of ratiometric sensors, psi
    HK_Int8 bus;        // BUS: I2C bus; never set, drivers scan
    HK_Int32 bus_id;    // DEVID: id of the sensor found
};
