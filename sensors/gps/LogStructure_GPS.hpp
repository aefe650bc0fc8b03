/*
 * Fixes the byte layout of seven log records and describes each layout to the logger. Each struct
 * is a packed image of one record: two head bytes, the message id, a microsecond time, then the
 * data columns. The table macro pairs the id and struct size with strings giving the type, label,
 * unit and multiplier of each column, so a log reader decodes the bytes by these strings alone.
 * Struct, format string and size assertion therefore have to change together.
 */
#pragma once
// The GPS log records: GPS and GPA (fix and accuracy, one each per
// updated instance), the u-blox hardware monitor (UBX1, UBX2) and raw
// measurements (GRAW; GRXH and GRXS). LOG_GPS_STRUCTURES goes into the
// vehicle's message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

// These values go into the one-byte msgid of each record, so they must stay within 255 and differ
// from every other id in the table that LOG_GPS_STRUCTURES is put into.
enum LogGPSMessages : uint8_t {
    LOG_GPS_MSG = 90,
    LOG_GPA_MSG = 91,
    LOG_GPS_RAW_MSG = 92,
    LOG_GPS_RAWH_MSG = 93,
    LOG_GPS_RAWS_MSG = 94,
    LOG_GPS_UBX1_MSG = 95,
    LOG_GPS_UBX2_MSG = 96,
};

// Packing puts time_us at offset 3, directly after the three header bytes. Members may therefore
// be unaligned: assign them by value and don't bind pointers or references to them.
struct __attribute__((packed)) log_GPS {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    uint8_t status;
    uint32_t gps_week_ms;
    uint16_t gps_week;
    uint8_t num_sats;
    // An HDOP of 1.21 is stored as 121; the B multiplier in the table turns it back.
    uint16_t hdop;       // x100
    // At 1e-7 degree, 180 degrees is 1,800,000,000, which still fits the signed 32 bits.
    int32_t latitude;    // 1e-7 degree
    int32_t longitude;   // 1e-7 degree
    int32_t altitude;    // cm
    float ground_speed;  // m/s
    float ground_course; // degrees
    float vel_z;         // m/s, down
    float yaw;           // degrees
    uint8_t used;
};

// Shares the instance column with log_GPS, so the two rows of one receiver can be matched when
// several are logged.
struct __attribute__((packed)) log_GPA {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    uint16_t vdop;      // x100
    // Sixteen bits of centimetres end at 655.35 m. A larger accuracy estimate has to be limited
    // before it is stored here, or it wraps to a small, good-looking value; the same holds for
    // vacc and sacc.
    uint16_t hacc;      // cm
    uint16_t vacc;      // cm
    uint16_t sacc;      // cm/s
    float yaw_accuracy; // degrees
    uint8_t have_vv;
    uint32_t sample_ms;
    // Holds at most 65,535 ms, so a gap between samples longer than about 65 s does not fit.
    uint16_t delta_ms;
    float undulation; // m
    uint16_t rtcm_frags_used;
    uint16_t rtcm_frags_discarded;
};

struct __attribute__((packed)) log_Ubx1 {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    uint16_t noisePerMS;
    uint8_t jamInd;
    uint8_t aPower;
    uint16_t agcCnt;
    uint32_t config;
};

struct __attribute__((packed)) log_Ubx2 {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    int8_t ofsI;
    uint8_t magI;
    int8_t ofsQ;
    uint8_t magQ;
};

// Raw measurement records keep the receiver's doubles bit for bit.
struct __attribute__((packed)) log_GPS_RAW {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    // Time of week, week and numSV are repeated in each record, so a single satellite's row can be
    // read without its neighbours. There is no instance column to tell receivers apart.
    int32_t iTOW;
    int16_t week;
    uint8_t numSV;
    uint8_t sv;
    // Carrier phase comes before pseudorange here, while log_GPS_RAWS has them the other way
    // round. Both are doubles, so a mix-up changes neither the size nor the format string.
    double cpMes;
    double prMes;
    float doMes;
    int8_t mesQI;
    int8_t cno;
    uint8_t lli;
};

// Carries what is common to one set of measurements; the log_GPS_RAWS rows hold no receiver time
// or week of their own and depend on this record for it.
struct __attribute__((packed)) log_GPS_RAWH {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    double rcvTow;
    uint16_t week;
    int8_t leapS;
    // Number of measurements in the set, which tells a reader how many GRXS rows to expect with
    // this header.
    uint8_t numMeas;
    uint8_t recStat;
};

struct __attribute__((packed)) log_GPS_RAWS {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    double prMes;
    double cpMes;
    float doMes;
    uint8_t gnssId;
    uint8_t svId;
    uint8_t freqId;
    uint16_t locktime;
    uint8_t cno;
    // The three deviation columns have no unit or multiplier in the table, so they are read as
    // plain byte values.
    uint8_t prStdev;
    uint8_t cpStdev;
    uint8_t doStdev;
    uint8_t trkStat;
};

// Each size is the three header bytes plus the widths in the format string: for UBX2, QBbBbB gives
// 8+1+1+1+1+1 = 13, and 3 more make 16. Losing the packed attribute or adding a member stops the
// build here. Swapping two members of equal width does not, and would silently exchange their
// columns.
static_assert(sizeof(log_GPS) == 51, "GPS is 51 bytes");
static_assert(sizeof(log_GPA) == 39, "GPA is 39 bytes");
static_assert(sizeof(log_Ubx1) == 22, "UBX1 is 22 bytes");
static_assert(sizeof(log_Ubx2) == 16, "UBX2 is 16 bytes");
static_assert(sizeof(log_GPS_RAW) == 42, "GRAW is 42 bytes");
static_assert(sizeof(log_GPS_RAWH) == 24, "GRXH is 24 bytes");
static_assert(sizeof(log_GPS_RAWS) == 41, "GRXS is 41 bytes");

// Within an entry, the format, unit and multiplier strings have one character per label, in struct
// member order after the header; GPS has 15 of each. A # in the unit string marks the instance
// column. The macro expands to seven initialisers with no comma after the last, so the table using
// it supplies that comma if more entries follow.
#define LOG_GPS_STRUCTURES                                                                         \
    {LOG_GPS_MSG,                                                                                  \
     sizeof(log_GPS),                                                                              \
     "GPS",                                                                                        \
     "QBBIHBcLLeffffB",                                                                            \
     "TimeUS,I,Status,GMS,GWk,NSats,HDop,Lat,Lng,Alt,Spd,GCrs,VZ,Yaw,U",                           \
     "s#-s-S-DUmnhnh-",                                                                            \
     "F--C-0BGGB000--",                                                                            \
     true},                                                                                        \
        {LOG_GPA_MSG,                                                                              \
         sizeof(log_GPA),                                                                          \
         "GPA",                                                                                    \
         "QBCCCCfBIHfHH",                                                                          \
         "TimeUS,I,VDop,HAcc,VAcc,SAcc,YAcc,VV,SMS,Delta,Und,RTCMFU,RTCMFD",                       \
         "s#-mmnd-ssm--",                                                                          \
         "F-BBBB0-CC0--",                                                                          \
         true},                                                                                    \
        {LOG_GPS_RAW_MSG,                                                                          \
         sizeof(log_GPS_RAW),                                                                      \
         "GRAW",                                                                                   \
         "QIHBBddfBbB",                                                                            \
         "TimeUS,WkMS,Week,numSV,sv,cpMes,prMes,doMes,mesQI,cno,lli",                              \
         "s--S-------",                                                                            \
         "F--0-------",                                                                            \
         true},                                                                                    \
        {LOG_GPS_RAWH_MSG,                                                                         \
         sizeof(log_GPS_RAWH),                                                                     \
         "GRXH",                                                                                   \
         "QdHbBB",                                                                                 \
         "TimeUS,rcvTime,week,leapS,numMeas,recStat",                                              \
         "s-----",                                                                                 \
         "F-----",                                                                                 \
         true},                                                                                    \
        {LOG_GPS_RAWS_MSG,                                                                         \
         sizeof(log_GPS_RAWS),                                                                     \
         "GRXS",                                                                                   \
         "QddfBBBHBBBBB",                                                                          \
         "TimeUS,prMes,cpMes,doMes,gnss,sv,freq,lock,cno,prD,cpD,doD,trk",                         \
         "s------------",                                                                          \
         "F------------",                                                                          \
         true},                                                                                    \
        {LOG_GPS_UBX1_MSG,                                                                         \
         sizeof(log_Ubx1),                                                                         \
         "UBX1",                                                                                   \
         "QBHBBHI",                                                                                \
         "TimeUS,Instance,noisePerMS,jamInd,aPower,agcCnt,config",                                 \
         "s#-----",                                                                                \
         "F------",                                                                                \
         true},                                                                                    \
    {                                                                                              \
        LOG_GPS_UBX2_MSG, sizeof(log_Ubx2), "UBX2", "QBbBbB",                                      \
            "TimeUS,Instance,ofsI,magI,ofsQ,magQ", "s#----", "F-----", true                        \
    }
