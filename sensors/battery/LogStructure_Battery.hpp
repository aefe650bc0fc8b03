/*
 * Fixes the byte layout of two battery log records and describes them to whoever reads the log.
 * The structs give the bytes as written; the macro gives type, label, unit and multiplier for each
 * field in the same order. A change to a struct field therefore needs the same change in the
 * strings and in the size check.
 */
#pragma once
// The battery records: BAT (per instance and read) and BCL (cells, when
// the backend has them). LOG_BATTERY_STRUCTURES goes into the vehicle's
// message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

enum LogBatteryMessages : uint8_t {
    LOG_BAT_MSG = 86,
    LOG_BCL_MSG = 87,
};

// Packed because the three header bytes would otherwise be followed by padding before the 64-bit
// time, and the format string has no letter for padding.
struct __attribute__((packed)) log_BAT {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    float voltage;
    float voltage_rest;
    float current_amps;
    float current_total;
    float consumed_wh;
    int16_t temperature; // c°C
    float resistance;
    uint8_t rem_percent;
    uint8_t health;
    uint8_t state_of_health_pct;
};

struct __attribute__((packed)) log_BCL {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    float voltage;
    uint16_t cell_voltages[12]; // mV + 1, 0 = none
};

// 3 header bytes, 8 for time, 1 for instance, 20 for five floats, then 2 + 4 + 3 for the rest.
static_assert(sizeof(log_BAT) == 41, "BAT is 41 bytes");
static_assert(sizeof(log_BCL) == 40, "BCL is 40 bytes");

// Each string holds one entry per field after the header, 12 for BAT and 15 for BCL.
#define LOG_BATTERY_STRUCTURES                                                                     \
    {LOG_BAT_MSG,                                                                                  \
     sizeof(log_BAT),                                                                              \
     "BAT",                                                                                        \
     "QBfffffcfBBB",                                                                               \
     "TimeUS,Inst,Volt,VoltR,Curr,CurrTot,EnrgTot,Temp,Res,RemPct,H,SH",                           \
     "s#vvAaXOw%-%",                                                                               \
     "F-000C0?0000",                                                                               \
     true},                                                                                        \
    {                                                                                              \
        LOG_BCL_MSG, sizeof(log_BCL), "BCL", "QBfHHHHHHHHHHHH",                                    \
            "TimeUS,Instance,Volt,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11,V12", "s#vvvvvvvvvvvvv",      \
            "F-0CCCCCCCCCCCC", true                                                                \
    }
