#pragma once
// The yaw estimator's log records: the composite and model yaws with the
// model weights (XKY0) and the models' GPS velocity innovations (XKY1),
// one pair per EKF3 core. EKFGSF_yaw::Log_Write writes them under the ids
// its core passes (LOG_XKY0_MSG, LOG_XKY1_MSG); LOG_EKFGSF_STRUCTURES goes
// into the vehicle's message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

enum LogEKFGSFMessages : uint8_t {
    LOG_XKY0_MSG = 57,
    LOG_XKY1_MSG = 58,
};

struct __attribute__((packed)) log_XKY0 {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    float yaw_composite;                // deg, 0..360
    float yaw_composite_sigma;          // deg, 1-sigma
    float yaw0, yaw1, yaw2, yaw3, yaw4; // deg, 0..360, each model's yaw
    float wgt0, wgt1, wgt2, wgt3, wgt4; // model weights, summing to 1
};
struct __attribute__((packed)) log_XKY1 {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    float ivn0, ivn1, ivn2, ivn3, ivn4; // m/s, north velocity innovations
    float ive0, ive1, ive2, ive3, ive4; // m/s, east velocity innovations
};

static_assert(sizeof(log_XKY0) == 60, "XKY0 is 60 bytes");
static_assert(sizeof(log_XKY1) == 52, "XKY1 is 52 bytes");

#define LOG_EKFGSF_STRUCTURES                                                                      \
    {LOG_XKY0_MSG,                                                                                 \
     sizeof(log_XKY0),                                                                             \
     "XKY0",                                                                                       \
     "QBffffffffffff",                                                                             \
     "TimeUS,C,YC,YCS,Y0,Y1,Y2,Y3,Y4,W0,W1,W2,W3,W4",                                              \
     "s#ddddddd-----",                                                                             \
     "F-000000000000",                                                                             \
     true},                                                                                        \
    {                                                                                              \
        LOG_XKY1_MSG, sizeof(log_XKY1), "XKY1", "QBffffffffff",                                    \
            "TimeUS,C,IVN0,IVN1,IVN2,IVN3,IVN4,IVE0,IVE1,IVE2,IVE3,IVE4", "s#nnnnnnnnnn",          \
            "F-0000000000", true                                                                   \
    }
