#pragma once
// The link's log records: "MAV", one per active or streaming channel each
// second (frames sent, received and dropped, flags, out-of-space count).
// The vehicle lists LOG_GCS_STRUCTURES in its message table so the log
// describes the record. TSYN is self-described (HK_Logger::Write).

#include "core/logger/LogStructure.hpp"

#include <cstdint>

static constexpr uint8_t LOG_MAV_STATS_MSG = 183;

// Flag bits of "MAV".
static constexpr uint8_t LOG_MAV_FLAG_SIGNING = 1;
static constexpr uint8_t LOG_MAV_FLAG_ACTIVE = 2;
static constexpr uint8_t LOG_MAV_FLAG_STREAMING = 4;
static constexpr uint8_t LOG_MAV_FLAG_PRIVATE = 8;
static constexpr uint8_t LOG_MAV_FLAG_LOCKED = 16;

struct __attribute__((packed)) log_MAV_Stats {
    uint8_t head[LOG_HEADER_LEN];
    uint64_t time_us;
    uint8_t chan;
    uint16_t packet_tx_count;
    uint16_t packet_rx_success_count;
    uint16_t packet_rx_drop_count;
    uint8_t flags;
    uint16_t stream_slowdown_ms;
    uint16_t times_full;
};
static constexpr uint8_t LOG_MAV_STATS_LEN = 23;
static_assert(sizeof(log_MAV_Stats) == LOG_MAV_STATS_LEN, "MAV is 23 bytes");

#define LOG_GCS_STRUCTURES                                                                         \
    {                                                                                              \
        LOG_MAV_STATS_MSG, LOG_MAV_STATS_LEN, "MAV", "QBHHHBHH",                                   \
            "TimeUS,chan,txp,rxp,rxdp,flags,ss,tf", "s#----s-", "F-----C-", false                  \
    }
