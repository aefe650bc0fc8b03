#pragma once
// The optical-flow sensor's log record: OF, one per measurement the
// driver delivers. LOG_OPTFLOW_STRUCTURE goes into the vehicle's message
// table. The calibration's OFCA records describe themselves.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

enum LogOpticalFlowMessages : uint8_t {
    LOG_OPTFLOW_MSG = 180,
};

struct __attribute__((packed)) log_Optflow {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t surface_quality;
    float flow_x; // rad/s
    float flow_y; // rad/s
    float body_x; // rad/s
    float body_y; // rad/s
};

static_assert(sizeof(log_Optflow) == 28, "OF is 28 bytes");

#define LOG_OPTFLOW_STRUCTURE                                                                      \
    {                                                                                              \
        LOG_OPTFLOW_MSG, sizeof(log_Optflow), "OF", "QBffff",                                      \
            "TimeUS,Qual,flowX,flowY,bodyX,bodyY", "s-EEnn", "F-0000", true                        \
    }
