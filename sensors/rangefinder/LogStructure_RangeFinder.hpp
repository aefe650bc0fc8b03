#pragma once
// The RFND record: one per instance with a backend and update, its
// distance (whole cm), status, orientation and signal quality.
// LOG_RANGEFINDER_STRUCTURES goes into the vehicle's message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

enum LogRangeFinderMessages : uint8_t {
    LOG_RFND_MSG = 112,
};

struct __attribute__((packed)) log_RFND {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    uint16_t dist; // cm
    uint8_t status;
    uint8_t orient;
    int8_t quality; // %, -1 unknown
};

static_assert(sizeof(log_RFND) == 17, "RFND is 17 bytes");

#define LOG_RANGEFINDER_STRUCTURES                                                                 \
    {                                                                                              \
        LOG_RFND_MSG, sizeof(log_RFND), "RFND", "QBCBBb",                                          \
            "TimeUS,Instance,Dist,Stat,Orient,Quality", "s#m--%", "F-B---", true                   \
    }
