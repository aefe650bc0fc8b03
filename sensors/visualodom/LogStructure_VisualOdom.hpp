/*
 * Fixes the byte layout of three log records and describes that layout to the log's readers. Each
 * struct is paired with a table row whose format, label, unit and multiplier strings hold one
 * entry per field after the three head bytes, in struct order. A field that is added, removed or
 * moved therefore has to be changed in the struct, its size check and all four strings together.
 */
#pragma once
// The visual-odometry log records, one per sample the backend takes:
// VISO for body-frame increments, VISP for a pose, VISV for a velocity.
// LOG_VISUALODOM_STRUCTURES goes into the vehicle's message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

// The number links a record's msgid byte to its table row, so it must not clash with any other
// message in the vehicle's table.
enum LogVisualOdomMessages : uint8_t {
    LOG_VISUALODOM_MSG = 167,
    LOG_VISUALPOS_MSG = 168,
    LOG_VISUALVEL_MSG = 169,
};

// Packed because the three head bytes would otherwise be followed by padding: time_us has to start
// at byte 3, where an aligned layout would usually put it at 8.
struct __attribute__((packed)) log_VisualOdom {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    float time_delta_s;
    float angle_delta_x, angle_delta_y, angle_delta_z;          // rad
    float position_delta_x, position_delta_y, position_delta_z; // m
    float confidence;                                           // percent
};

struct __attribute__((packed)) log_VisualPosition {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint64_t remote_time_us;
    uint32_t time_ms;
    float pos_x, pos_y, pos_z; // m
    float roll, pitch, yaw;    // deg
    float pos_err;             // m
    float ang_err;             // rad
    uint8_t reset_counter;
    // Nonzero marks a pose that was logged but not given to the estimator.
    uint8_t ignored;
    int8_t quality;
};

struct __attribute__((packed)) log_VisualVelocity {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint64_t remote_time_us;
    uint32_t time_ms;
    float vel_x, vel_y, vel_z; // m/s
    float vel_err;             // m/s
    uint8_t reset_counter;
    uint8_t ignored;
    int8_t quality;
};

// The sizes follow from the fields: 3 head bytes, 8 for the time and eight floats make 43. These
// checks catch a changed field or lost packing at compile time, but not a mismatch with the
// strings below.
static_assert(sizeof(log_VisualOdom) == 43, "VISO is 43 bytes");
static_assert(sizeof(log_VisualPosition) == 58, "VISP is 58 bytes");
static_assert(sizeof(log_VisualVelocity) == 42, "VISV is 42 bytes");

#define LOG_VISUALODOM_STRUCTURES                                                                  \
    {LOG_VISUALODOM_MSG,                                                                           \
     sizeof(log_VisualOdom),                                                                       \
     "VISO",                                                                                       \
     "Qffffffff",                                                                                  \
     "TimeUS,dt,AngDX,AngDY,AngDZ,PosDX,PosDY,PosDZ,conf",                                         \
     "ssrrrmmm-",                                                                                  \
     "F0000000-",                                                                                  \
     false},                                                                                       \
        {LOG_VISUALPOS_MSG,                                                                        \
         sizeof(log_VisualPosition),                                                               \
         "VISP",                                                                                   \
         "QQIffffffffBBb",                                                                         \
         "TimeUS,RTimeUS,CTimeMS,PX,PY,PZ,R,P,Y,PErr,AErr,Rst,Ign,Q",                              \
         "sssmmmddhmd--%",                                                                         \
         "FFC00000000--0",                                                                         \
         false},                                                                                   \
    {                                                                                              \
        LOG_VISUALVEL_MSG, sizeof(log_VisualVelocity), "VISV", "QQIffffBBb",                       \
            "TimeUS,RTimeUS,CTimeMS,VX,VY,VZ,VErr,Rst,Ign,Q", "sssnnnn--%", "FFC0000--0", false    \
    }
