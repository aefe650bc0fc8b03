/*
 * Defines the bytes of the SA log record and the table entry that describes them to the logger, so
 * the two must change together.
 */
#pragma once
// The SA record: simple avoidance's adjustment of a desired velocity.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

static constexpr uint8_t LOG_SIMPLE_AVOID_MSG = 172;

// Packed: 3 + 8 + 1 + 24 + 1 = 37 bytes.
struct log_SimpleAvoid {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t state;                                        // 1 adjusting, 0 ended
    float desired_vel_x, desired_vel_y, desired_vel_z;    // m/s, as asked
    float modified_vel_x, modified_vel_y, modified_vel_z; // m/s, as adjusted
    uint8_t backing_up;
} __attribute__((packed));
static_assert(sizeof(log_SimpleAvoid) == 37, "SA is 37 bytes");

// In struct order, Q is time_us, B state, the six f the velocities and the last B backing_up; the
// three header bytes are not listed.
#define LOG_SIMPLE_AVOID_STRUCTURE                                                                 \
    {                                                                                              \
        LOG_SIMPLE_AVOID_MSG, sizeof(log_SimpleAvoid), "SA", "QBffffffB",                          \
            "TimeUS,State,DVelX,DVelY,DVelZ,MVelX,MVelY,MVelZ,Back", "s-nnnnnn-", "F-000000-",     \
            false                                                                                  \
    }
