/*
 * Fixes the byte layout of the EKF's log records and describes each layout to the logger. A packed
 * struct holds three header bytes and then its fields; the matching entry in LOG_EKF3_STRUCTURES
 * spells out those fields, in struct order, as a format string with labels, units and multipliers.
 * The compiler does not compare the two, so a field that is added, moved or resized has to change
 * in the struct and in all four strings together.
 */
#pragma once
// The EKF's log records: per core its outputs and biases (XKF1), accel
// bias, wind and fields (XKF2), innovations (XKF3), test ratios, faults
// and status (XKF4), flow and range (XKF5, primary), body odometry
// (XKFD, primary), the not-moving check (XKFM), sensor choices (XKFS), the
// quaternion (XKQ), timing (XKT) and the covariance diagonal (XKV1/XKV2,
// primary). Every record starts with TimeUS (the data access layer's frame
// time) and C (the core). LOG_EKF3_STRUCTURES goes into the vehicle's
// message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

// An id has to fit the one-byte msgid and be unique in the whole vehicle table. 54 is not taken
// here, and 57 and 58 belong to the yaw estimator's records, so a new record needs a value outside
// those as well.
enum LogEkf3Messages : uint8_t {
    LOG_XKF1_MSG = 44,
    LOG_XKF2_MSG = 45,
    LOG_XKF3_MSG = 46,
    LOG_XKF4_MSG = 47,
    LOG_XKF5_MSG = 48,
    LOG_XKFD_MSG = 49,
    LOG_XKFM_MSG = 50,
    LOG_XKFS_MSG = 51,
    LOG_XKQ_MSG = 52,
    LOG_XKT_MSG = 53,
    LOG_XKV1_MSG = 55,
    LOG_XKV2_MSG = 56,
};

// Packing removes the gaps that alignment would add: time_us sits at offset 3 and velN at offset
// 18, 56 bytes in total. Fields can therefore be misaligned, so assign them by value and do not
// hand out pointers to them.
struct __attribute__((packed)) log_XKF1 {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    // Hundredths in an int16 reach 327.67 either way, so 180 deg, stored as 18000, fits.
    int16_t roll;             // cdeg
    int16_t pitch;            // cdeg
    // Unsigned because 35999 is past the int16 limit of 32767; the format string has C here,
    // against c for roll and pitch.
    uint16_t yaw;             // cdeg, 0..35999
    float velN, velE, velD;   // m/s
    float posD_dot;           // m/s
    float posN, posE, posD;   // m
    // The int16 limits a logged rate to about 327 deg/s either way.
    int16_t gyrX, gyrY, gyrZ; // cdeg/s
    // Needs 32 bits: a height of 500 m is 50000 cm, already too large for an int16.
    int32_t originHgt;        // cm
};
// Mixes scaled integers with floats to stay at 46 bytes.
struct __attribute__((packed)) log_XKF2 {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    // The step is 0.01 m/s/s: a bias of 0.25 is stored as 25, and anything finer is lost.
    int16_t accBiasX, accBiasY, accBiasZ; // cm/s/s
    int16_t windN, windE;                 // cm/s
    // The six field values use format h with multiplier C, unlike the centi-unit fields above,
    // which use c with multiplier 0. A field moved between the two groups needs both characters
    // changed.
    int16_t magN, magE, magD;             // mGauss
    int16_t magX, magY, magZ;             // mGauss
    float innovDragX, innovDragY, innovSideslip;
};
// The three magnetometer innovations sit between centi-unit fields, so the format runs c, then h,
// then c again. Keep that grouping when inserting a field.
struct __attribute__((packed)) log_XKF3 {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    // As int16 values in cm/s and cm, these hold up to 327.67 m/s or m; a larger innovation has to
    // be limited before it is stored.
    int16_t innovVN, innovVE, innovVD; // cm/s
    int16_t innovPN, innovPE, innovPD; // cm
    int16_t innovMX, innovMY, innovMZ; // mGauss
    int16_t innovYaw;                  // cdeg
    int16_t innovVT;                   // cm/s
    float rerr;
    float errorScore;
};
// The tail packs five integers of differing widths, matched by HBIHb in the format string;
// widening one of them shifts the bytes of those after it.
struct __attribute__((packed)) log_XKF4 {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    // A ratio of 1.0 is stored as 100, and the int16 tops out at 327.67.
    int16_t sqrtvarV, sqrtvarP, sqrtvarH, sqrtvarM, sqrtvarVT; // x100
    float tiltErr;                                             // rad
    float offsetNorth, offsetEast;                             // m
    uint16_t faults;
    uint8_t timeouts;
    uint32_t solution;
    uint16_t gps;
    // The one signed byte in the record, so it can carry a negative value; its format character is
    // b, not B.
    int8_t primary;
};
// Uses two scales: the x1000 fields reach 32.767 in an int16, so 0.25 is stored as 250, while the
// lengths in cm reach 327.67 m.
struct __attribute__((packed)) log_XKF5 {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    uint8_t normInnov;
    int16_t FIX, FIY, AFI;    // x1000
    int16_t HAGL, offset, RI; // cm
    // Unsigned, which doubles the span to 655.35 m; the format characters are C for these two and
    // c for the three before.
    uint16_t meaRng, errHAGL; // cm
    float angErr, velErr, posErr;
};
// Innovations come first and their variances second, in the same axis order, so IX pairs with IVX.
struct __attribute__((packed)) log_XKFD {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    float velInnovX, velInnovY, velInnovZ;
    float velInnovVarX, velInnovVarY, velInnovVarZ;
};
// The flag takes a whole byte, which puts the first float at offset 13.
struct __attribute__((packed)) log_XKFM {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    uint8_t ongroundnotmoving;
    float gyro_length_ratio;
    float accel_length_ratio;
    float gyro_diff_ratio;
    float accel_diff_ratio;
};
// One byte per choice, so an index above 255 would not fit.
struct __attribute__((packed)) log_XKFS {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    uint8_t mag_index, baro_index, gps_index, airspeed_index, source_set;
};
// Four floats in the order of the labels Q1 to Q4; swapping two fields would still compile and
// mislabel the log.
struct __attribute__((packed)) log_XKQ {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    float q1, q2, q3, q4;
};
// Four min/max pairs follow the count. The intervals are floats in seconds, as the s in the unit
// string says, with no scaling.
struct __attribute__((packed)) log_XKT {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    uint32_t timing_count;
    float dtIMUavg_min, dtIMUavg_max;
    float dtEKFavg_min, dtEKFavg_max;
    float delAngDT_min, delAngDT_max;
    float delVelDT_min, delVelDT_max;
};
// Shared by XKV1 and XKV2, which differ in id, name and labels. Element v[i] is V00 + i in XKV1
// and V12 + i in XKV2, so v[3] is V03 in one and V15 in the other.
struct __attribute__((packed)) log_XKV {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t core;
    float v[12];
};

// Three header bytes, 8 of time, core, flag and four floats: 3 + 8 + 1 + 1 + 16 = 29. Padding, or
// a changed field width, would stop the build here.
static_assert(sizeof(log_XKFM) == 29, "XKFM record size");

// Strings are read by position, one character or label per field after the header bytes. In XKF3
// the twelfth field is innovYaw: format c, label IYAW, unit d, multiplier 0. A string that is one
// character short shifts the meaning of the fields behind it. The last entry has no trailing
// comma, so the table that uses the macro adds one before further entries. Do not put a // comment
// inside: the backslash joins the lines first, and the rest of the macro would become part of the
// comment.
#define LOG_EKF3_STRUCTURES                                                                        \
    {LOG_XKF1_MSG,                                                                                 \
     sizeof(log_XKF1),                                                                             \
     "XKF1",                                                                                       \
     "QBccCfffffffccce",                                                                           \
     "TimeUS,C,Roll,Pitch,Yaw,VN,VE,VD,dPD,PN,PE,PD,GX,GY,GZ,OH",                                  \
     "s#ddhnnnnmmmkkkm",                                                                           \
     "F-00000000000000",                                                                           \
     true},                                                                                        \
        {LOG_XKF2_MSG,                                                                             \
         sizeof(log_XKF2),                                                                         \
         "XKF2",                                                                                   \
         "QBccccchhhhhhfff",                                                                       \
         "TimeUS,C,AX,AY,AZ,VWN,VWE,MN,ME,MD,MX,MY,MZ,IDX,IDY,IS",                                 \
         "s#ooonnGGGGGG---",                                                                       \
         "F-00000CCCCCC---",                                                                       \
         true},                                                                                    \
        {LOG_XKF3_MSG,                                                                             \
         sizeof(log_XKF3),                                                                         \
         "XKF3",                                                                                   \
         "QBcccccchhhccff",                                                                        \
         "TimeUS,C,IVN,IVE,IVD,IPN,IPE,IPD,IMX,IMY,IMZ,IYAW,IVT,RErr,ErSc",                        \
         "s#nnnmmmGGGdn--",                                                                        \
         "F-000000CCC0000",                                                                        \
         true},                                                                                    \
        {LOG_XKF4_MSG,                                                                             \
         sizeof(log_XKF4),                                                                         \
         "XKF4",                                                                                   \
         "QBcccccfffHBIHb",                                                                        \
         "TimeUS,C,SV,SP,SH,SM,SVT,errRP,OFN,OFE,FS,TS,SS,GPS,PI",                                 \
         "s#-----rmm-----",                                                                        \
         "F-0000000000---",                                                                        \
         true},                                                                                    \
        {LOG_XKF5_MSG,                                                                             \
         sizeof(log_XKF5),                                                                         \
         "XKF5",                                                                                   \
         "QBBhhhcccCCfff",                                                                         \
         "TimeUS,C,NI,FIX,FIY,AFI,HAGL,offset,RI,rng,Herr,eAng,eVel,ePos",                         \
         "s#----mmmmmrnm",                                                                         \
         "F---CCC0000000",                                                                         \
         true},                                                                                    \
        {LOG_XKFD_MSG, sizeof(log_XKFD), "XKFD", "QBffffff", "TimeUS,C,IX,IY,IZ,IVX,IVY,IVZ",      \
         "s#------",   "F-------",       true},                                                    \
        {LOG_XKFM_MSG, sizeof(log_XKFM), "XKFM", "QBBffff", "TimeUS,C,OGNM,GLR,ALR,GDR,ADR",       \
         "s#-----",    "F------",        true},                                                    \
        {LOG_XKFS_MSG, sizeof(log_XKFS), "XKFS", "QBBBBBB", "TimeUS,C,MI,BI,GI,AI,SS",             \
         "s#-----",    "F------",        true},                                                    \
        {LOG_XKQ_MSG, sizeof(log_XKQ), "XKQ", "QBffff", "TimeUS,C,Q1,Q2,Q3,Q4",                    \
         "s#????",    "F-????",        true},                                                      \
        {LOG_XKT_MSG,                                                                              \
         sizeof(log_XKT),                                                                          \
         "XKT",                                                                                    \
         "QBIffffffff",                                                                            \
         "TimeUS,C,Cnt,IMUMin,IMUMax,EKFMin,EKFMax,AngMin,AngMax,VMin,VMax",                       \
         "s#-ssssssss",                                                                            \
         "F--00000000",                                                                            \
         true},                                                                                    \
        {LOG_XKV1_MSG,                                                                             \
         sizeof(log_XKV),                                                                          \
         "XKV1",                                                                                   \
         "QBffffffffffff",                                                                         \
         "TimeUS,C,V00,V01,V02,V03,V04,V05,V06,V07,V08,V09,V10,V11",                               \
         "s#------------",                                                                         \
         "F-------------",                                                                         \
         true},                                                                                    \
    {                                                                                              \
        LOG_XKV2_MSG, sizeof(log_XKV), "XKV2", "QBffffffffffff",                                   \
            "TimeUS,C,V12,V13,V14,V15,V16,V17,V18,V19,V20,V21,V22,V23", "s#------------",          \
            "F-------------", true                                                                 \
    }
