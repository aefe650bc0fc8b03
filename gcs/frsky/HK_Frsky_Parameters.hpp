#pragma once
// HK_Frsky_Parameters: the FRSKY_ settings (element 6 of the vehicle
// base's table). Physical SPort ids 0..27; -1 turns the id off. Element
// indexes in table order.
//   UPLINK_ID  (0) id on which the transmitter sends uplink packets, 13
//   DNLINK_ID  (1) id that carries the passthrough's GPS coordinates, 27
//   DNLINK1_ID (2) first additional id the passthrough answers, 20
//   DNLINK2_ID (3) second additional id the passthrough answers, 7
//   OPTIONS    (4) bit 0: alternate airspeed and ground speed, 0

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

struct HK_Frsky_Parameters {
    HK_Frsky_Parameters();

    HK_Int8 uplink_id;
    HK_Int8 dnlink_id;
    HK_Int8 dnlink1_id;
    HK_Int8 dnlink2_id;
    HK_Int8 options;

    static constexpr uint8_t NUM_PARAMS = 5;
    static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];
};
