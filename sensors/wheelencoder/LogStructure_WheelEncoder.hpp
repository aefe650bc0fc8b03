/*
 * Defines the byte layout of the wheel encoder log record and the table entry that describes it.
 */
#pragma once
// The WENC record: both wheels' distances and signal qualities.
// LOG_WHEELENCODER_STRUCTURE goes into the vehicle's message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

enum LogWheelEncoderMessages : uint8_t {
    LOG_WENC_MSG = 182,
};

// Packed, because alignment would otherwise put padding before time_us and after the quality
// bytes.
struct __attribute__((packed)) log_WheelEncoder {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    float distance_0;
    int8_t quality_0;
    float distance_1;
    int8_t quality_1;
};

// 3 header bytes, 8 for the time and 2 * (4 + 1) for the wheels make 21.
static_assert(sizeof(log_WheelEncoder) == 21, "WENC is 21 bytes");

// The format "Qfbfb" lists the fields after the header in struct order, so both must change
// together.
#define LOG_WHEELENCODER_STRUCTURE                                                                 \
    {                                                                                              \
        LOG_WENC_MSG, sizeof(log_WheelEncoder), "WENC", "Qfbfb", "TimeUS,Dist0,Qual0,Dist1,Qual1", \
            "sm%m%", "F0-0-", false                                                                \
    }
