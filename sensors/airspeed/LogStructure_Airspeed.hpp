#pragma once
// The air and water speed sensors' log record: ARSP, one per enabled
// sensor with a driver at every 10 Hz update. LOG_AIRSPEED_STRUCTURE goes
// into the vehicle's message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

enum LogAirspeedMessages : uint8_t {
    LOG_ARSP_MSG = 110,
};

struct __attribute__((packed)) log_ARSP {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    float airspeed;      // m/s, of the unfiltered pressure
    float diffpressure;  // Pa, after the tube order
    int16_t temperature; // cdegC, 0 without a temperature
    float rawpressure;   // Pa, raw less OFFSET
    float offset;        // Pa
    uint8_t use;
    uint8_t healthy;
    float health_prob;
    float test_ratio;
    uint8_t primary;
};

static_assert(sizeof(log_ARSP) == 41, "ARSP is 41 bytes");

#define LOG_AIRSPEED_STRUCTURE                                                                     \
    {                                                                                              \
        LOG_ARSP_MSG, sizeof(log_ARSP), "ARSP", "QBffcffBBffB",                                    \
            "TimeUS,I,Airspeed,DiffPress,Temp,RawPress,Offset,U,H,Hp,TR,Pri", "s#nPOPP-----",      \
            "F-00B00-----", true                                                                   \
    }
