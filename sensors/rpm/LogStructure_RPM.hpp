#pragma once
// The RPM record: both instances' speeds, -1 when not healthy.
// LOG_RPM_STRUCTURE goes into the vehicle's message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

enum LogRpmMessages : uint8_t {
    LOG_RPM_MSG = 111,
};

struct __attribute__((packed)) log_RPM {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    float rpm1;
    float rpm2;
};

static_assert(sizeof(log_RPM) == 19, "RPM is 19 bytes");

#define LOG_RPM_STRUCTURE                                                                          \
    {                                                                                              \
        LOG_RPM_MSG, sizeof(log_RPM), "RPM", "Qff", "TimeUS,rpm1,rpm2", "sqq", "F00", false        \
    }
