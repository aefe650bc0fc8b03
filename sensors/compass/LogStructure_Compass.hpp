#pragma once
// The compasses' log record MAG: one per priority position below the
// compass count at every 10 Hz read, all with the same time stamp.
// LOG_COMPASS_STRUCTURES goes into the vehicle's message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

enum LogCompassMessages : uint8_t {
    LOG_MAG_MSG = 109,
};

struct __attribute__((packed)) log_MAG {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance; // priority position
    int16_t mag_x;    // mG, truncated toward zero
    int16_t mag_y;
    int16_t mag_z;
    int16_t offset_x; // mG
    int16_t offset_y;
    int16_t offset_z;
    int16_t motor_offset_x; // mG
    int16_t motor_offset_y;
    int16_t motor_offset_z;
    uint8_t health;
    uint32_t SUS; // time of the field, µs
};

static_assert(sizeof(log_MAG) == 35, "MAG is 35 bytes");

#define LOG_COMPASS_STRUCTURES                                                                     \
    {                                                                                              \
        LOG_MAG_MSG, sizeof(log_MAG), "MAG", "QBhhhhhhhhhBI",                                      \
            "TimeUS,I,MagX,MagY,MagZ,OfsX,OfsY,OfsZ,MOX,MOY,MOZ,Health,S", "s#GGGGGGGGG-s",        \
            "F-CCCCCCCCC-F", true                                                                  \
    }
