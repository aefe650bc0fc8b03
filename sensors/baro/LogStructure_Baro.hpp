#pragma once
// The barometers' log records: BARO, one per sensor at every update, and
// BARD, the dynamic pressures of a sensor with wind coefficients.
// LOG_BARO_STRUCTURES goes into the vehicle's message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

enum LogBaroMessages : uint8_t {
    LOG_BARO_MSG = 64,
    LOG_BARD_MSG = 65,
};

struct __attribute__((packed)) log_BARO {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    float altitude;      // m
    float pressure;      // Pa
    int16_t temperature; // cdegC
    float climbrate;     // m/s
    uint32_t sample_time_ms;
    float drift_offset; // m, the active altitude offset
    float ground_temp;  // °C
    uint8_t healthy;
};

struct __attribute__((packed)) log_BARD {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    float dynamic_pressure_x; // Pa, signed with the flow
    float dynamic_pressure_y;
    float dynamic_pressure_z;
};

static_assert(sizeof(log_BARO) == 39, "BARO is 39 bytes");
static_assert(sizeof(log_BARD) == 24, "BARD is 24 bytes");

#define LOG_BARO_STRUCTURES                                                                        \
    {LOG_BARO_MSG,                                                                                 \
     sizeof(log_BARO),                                                                             \
     "BARO",                                                                                       \
     "QBffcfIffB",                                                                                 \
     "TimeUS,I,Alt,Press,Temp,CRt,SMS,Offset,GndTemp,Health",                                      \
     "s#mPOnsmO-",                                                                                 \
     "F-00B0C?0-",                                                                                 \
     true},                                                                                        \
    {                                                                                              \
        LOG_BARD_MSG, sizeof(log_BARD), "BARD", "QBfff", "TimeUS,I,DynPrX,DynPrY,DynPrZ", "s#PPP", \
            "F-000", true                                                                          \
    }
