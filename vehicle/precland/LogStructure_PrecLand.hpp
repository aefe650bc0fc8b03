/*
 * Defines the packed PL record and the table entry that describes it to the logger. The struct,
 * format, labels, units and multipliers must change together: after the three header bytes, each
 * of the 13 fields has one format character, label, unit and multiplier, in the same order.
 */
#pragma once
// The PL record (id 191): the precision-landing estimator's state at most
// every 40 ms while it is enabled.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

static constexpr uint8_t LOG_PRECLAND_MSG = 191;

struct log_Precland {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t healthy;
    uint8_t target_acquired;
    float pos_x;
    float pos_y;
    float vel_x;
    float vel_y;
    float meas_x;
    float meas_y;
    float meas_z;
    uint32_t last_meas;
    uint32_t ekf_outcount;
    uint8_t estimator;
} __attribute__((packed));

// 3 header bytes, 8 of time, 2 flags, 28 for seven floats, 8 for two counters and 1 make 50.
static_assert(sizeof(log_Precland) == 50, "PL length");

#define LOG_PRECLAND_STRUCTURE                                                                     \
    {LOG_PRECLAND_MSG,                                                                             \
     sizeof(log_Precland),                                                                         \
     "PL",                                                                                         \
     "QBBfffffffIIB",                                                                              \
     "TimeUS,Heal,TAcq,pX,pY,vX,vY,mX,mY,mZ,LastMeasMS,EKFOutl,Est",                               \
     "s--mmnnmmms--",                                                                              \
     "F--BBBBBBBC--",                                                                              \
     false},
