/*
 * Ties the byte layout of five log records to the table rows that describe them. A record is a
 * packed struct that starts with two header bytes and its id; its row repeats the id and gives the
 * size, name, format and labels. Format letters and labels match the fields by position, starting
 * at time_us, so a field added, moved or retyped in a struct needs the same change in its row.
 */
#pragma once
// The AHRS's log records: the secondary estimator's attitude and position
// (AHR2), the attitude with its targets (ATT), home and origin (ORGN), the
// position (POS) and the video-stabilisation record (VSTB).
// LOG_AHRS_STRUCTURES goes into the vehicle's message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

// The id has one byte here and in msgid, so values stop at 255, and each must differ from the
// other ids in the vehicle's table.
enum LogAhrsMessages : uint8_t {
    LOG_AHR2_MSG = 68,
    LOG_ATTITUDE_MSG = 70,
    LOG_ORGN_MSG = 71,
    LOG_POS_MSG = 72,
    LOG_VIDEO_STABILISATION_MSG = 199,
};

// Packed, the record takes 3 header bytes plus 42 of payload, 45 in all, and QccCfLLffff adds up
// to the same 42 (8 + 6 + 4 + 8 + 16). With natural 8-byte alignment time_us would start at offset
// 8 instead of 3 and the row would no longer fit.
struct __attribute__((packed)) log_AHRS {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    int16_t roll;  // cd
    int16_t pitch; // cd
    // Unsigned because 35999 is beyond the 32767 an int16_t can hold; a signed half turn, 18000,
    // still fits roll and pitch.
    uint16_t yaw;  // cd, 0..35999
    float alt;     // m
    int32_t lat;
    int32_t lng;
    float q1, q2, q3, q4;
};
struct __attribute__((packed)) log_Attitude {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    // Each target comes ahead of the measured angle of its axis, the order in which the labels
    // name them.
    int16_t control_roll;
    int16_t roll;
    int16_t control_pitch;
    int16_t pitch;
    uint16_t control_yaw;
    uint16_t yaw;
    uint16_t error_rp;
    uint16_t error_yaw;
    uint8_t active;
};
struct __attribute__((packed)) log_ORGN {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t origin_type;
    int32_t latitude;
    int32_t longitude;
    // Whole centimetres, unlike the float metres of log_POS: 58400 here is the height written
    // there as 584.0.
    int32_t altitude; // cm
};
struct __attribute__((packed)) log_POS {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    int32_t lat;
    int32_t lng;
    float alt;            // m
    float rel_home_alt;   // m
    // NaN keeps a missing origin distinct from a vehicle level with its origin, which reads 0.
    float rel_origin_alt; // m, NaN without an origin
};
struct __attribute__((packed)) log_Video_Stabilisation {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    float gyro_x, gyro_y, gyro_z;
    float accel_x, accel_y, accel_z;
    float Q1, Q2, Q3, Q4;
};

// Expands to rows parted by commas with none after the last, so a table that adds rows behind it
// supplies that comma itself.
#define LOG_AHRS_STRUCTURES                                                                        \
    {LOG_AHR2_MSG,                                                                                 \
     sizeof(log_AHRS),                                                                             \
     "AHR2",                                                                                       \
     "QccCfLLffff",                                                                                \
     "TimeUS,Roll,Pitch,Yaw,Alt,Lat,Lng,Q1,Q2,Q3,Q4",                                              \
     "sddhmDU????",                                                                                \
     "FBBB0GG????",                                                                                \
     true},                                                                                        \
        {LOG_ATTITUDE_MSG,                                                                         \
         sizeof(log_Attitude),                                                                     \
         "ATT",                                                                                    \
         "QccccCCCCB",                                                                             \
         "TimeUS,DesRoll,Roll,DesPitch,Pitch,DesYaw,Yaw,ErrRP,ErrYaw,AEKF",                        \
         "sddddhh---",                                                                             \
         "FBBBBBB---",                                                                             \
         true},                                                                                    \
        {LOG_ORGN_MSG, sizeof(log_ORGN), "ORGN", "QBLLe", "TimeUS,Type,Lat,Lng,Alt",               \
         "s#DUm",      "F-GGB",          false},                                                   \
        {LOG_POS_MSG,                                                                              \
         sizeof(log_POS),                                                                          \
         "POS",                                                                                    \
         "QLLfff",                                                                                 \
         "TimeUS,Lat,Lng,Alt,RelHomeAlt,RelOriginAlt",                                             \
         "sDUmmm",                                                                                 \
         "FGG000",                                                                                 \
         true},                                                                                    \
    {                                                                                              \
        LOG_VIDEO_STABILISATION_MSG, sizeof(log_Video_Stabilisation), "VSTB", "Qffffffffff",       \
            "TimeUS,GyrX,GyrY,GyrZ,AccX,AccY,AccZ,Q1,Q2,Q3,Q4", "sEEEooo????", "F000000????",      \
            false                                                                                  \
    }
