#pragma once
// HK_Camera_Params: one camera's settings, the CAM1_ and CAM2_ groups.
// TYPE enables the group: 0 none, 1 a servo output pulse (function 10),
// 2 the camera relays (relay function 4).
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

struct HK_Camera_Params {
    enum Type : int8_t { NONE = 0, SERVO = 1, RELAY = 2 };

    HK_Int8 type;              // TYPE, Type above, default 0
    HK_Float duration;         // DURATION, s the trigger is held, default 0.1
    HK_Int16 servo_on;         // SERVO_ON, µs while triggering, default 1300
    HK_Int16 servo_off;        // SERVO_OFF, µs at rest, default 1100
    HK_Float trigg_dist;       // TRIGG_DIST, m between pictures, 0 off
    HK_Int8 relay_on;          // RELAY_ON, relay state while triggering (0 low), default 1
    HK_Float interval_min;     // INTRVAL_MIN, s between pictures at least, default 0
    HK_Int8 feedback_pin;      // FEEDBAK_PIN, GPIO of the hot-shoe signal, -1 none
    HK_Int8 feedback_polarity; // FEEDBAK_POL, level meaning a picture was taken, default 1
    HK_Int8 options;           // OPTIONS, bit 0: record video while armed
    HK_Int8 mount_instance;    // MNT_INST, kept (no mount here)
    HK_Float hfov;             // HFOV, degrees, kept
    HK_Float vfov;             // VFOV, degrees, kept

    static const HK_Param::GroupInfo var_info[];
};
