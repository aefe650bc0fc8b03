/*
 * Packed layouts and table entries for six inertial log messages. A writer fills one of the
 * structs, starting with the two head bytes and the message ID, and the matching entry in
 * LOG_INS_STRUCTURES gives a reader its size, field types, labels, units and multipliers. Struct
 * and entry describe the same bytes separately, so a field that is added, moved or resized has to
 * change in both, along with the size assertion.
 */
#pragma once
// The inertial sensors' log records: raw samples (ACC, GYR), the per-loop
// summary (IMU), vibration (VIBE) and the batch sampler's header and data
// (ISBH, ISBD). LOG_INS_STRUCTURES goes into the vehicle's message table.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

// The values go into the one-byte msgid of each record and into the table below, so they must stay
// distinct and fit in eight bits.
enum LogInsMessages : uint8_t {
    LOG_ACC_MSG = 161,
    LOG_GYR_MSG = 162,
    LOG_IMU_MSG = 163,
    LOG_ISBH_MSG = 164,
    LOG_ISBD_MSG = 165,
    LOG_VIBE_MSG = 166,
};

// Serves both ACC and GYR, which differ only in msgid and in the labels and units of their table
// entries. Packing leaves no padding: 3 header bytes + 8 + 1 + 8 + 12 = 32.
struct __attribute__((packed)) log_ACC {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    // A second time beside time_us, labelled SampleUS in the table; both are in microseconds.
    uint64_t sample_us;
    float x, y, z;
};

struct __attribute__((packed)) log_IMU {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    float gyro_x, gyro_y, gyro_z;
    float accel_x, accel_y, accel_z;
    // The error counts are labelled EG and EA, gyro first, in the same order as the vectors above.
    uint32_t gyro_error;
    uint32_t accel_error;
    float temperature;
    uint8_t gyro_health;
    uint8_t accel_health;
    uint16_t gyro_rate_hz;
    uint16_t accel_rate_hz;
};

struct __attribute__((packed)) log_VIBE {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t imu;
    float vibe_x, vibe_y, vibe_z;
    uint32_t clipping;
};

// Describes one batch, whose samples follow in ISBD records. Its seqno carries the label N, as
// isb_seqno does in ISBD, and that shared number ties the data to its header.
struct __attribute__((packed)) log_ISBH {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint16_t seqno;
    uint8_t sensor_type; // 0 accel, 1 gyro
    uint8_t instance;
    uint16_t multiplier;
    uint16_t sample_count;
    uint64_t sample_us;
    float sample_rate_hz;
};

struct __attribute__((packed)) log_ISBD {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    // Number of the batch this block belongs to; the seqno after it is the block's own number.
    uint16_t isb_seqno;
    uint16_t seqno;
    // Each axis takes one 64-byte array, the format letter a. With 15 bytes before them the three
    // arrays make 15 + 3 x 64 = 207 bytes.
    int16_t x[32];
    int16_t y[32];
    int16_t z[32];
};

// These catch a changed struct at build time, but they do not compare it with the format strings.
// For ACC, QBQfff adds up to 8 + 1 + 8 + 12 = 29 bytes, and the 3 header bytes, which the string
// leaves out, give 32.
static_assert(sizeof(log_ACC) == 32, "ACC and GYR are 32 bytes");
static_assert(sizeof(log_IMU) == 54, "IMU is 54 bytes");
static_assert(sizeof(log_VIBE) == 28, "VIBE is 28 bytes");
static_assert(sizeof(log_ISBH) == 31, "ISBH is 31 bytes");
static_assert(sizeof(log_ISBD) == 207, "ISBD is 207 bytes");

// Within an entry the format, label, unit and multiplier strings run in parallel, one position per
// field after the header. The last entry has no trailing comma, so the table that uses the macro
// supplies one if more entries follow.
#define LOG_INS_STRUCTURES                                                                         \
    {LOG_ACC_MSG, sizeof(log_ACC), "ACC", "QBQfff", "TimeUS,I,SampleUS,AccX,AccY,AccZ",            \
     "s#sooo",    "F-F000",        true},                                                          \
        {LOG_GYR_MSG, sizeof(log_ACC), "GYR", "QBQfff", "TimeUS,I,SampleUS,GyrX,GyrY,GyrZ",        \
         "s#sEEE",    "F-F000",        true},                                                      \
        {LOG_IMU_MSG,                                                                              \
         sizeof(log_IMU),                                                                          \
         "IMU",                                                                                    \
         "QBffffffIIfBBHH",                                                                        \
         "TimeUS,I,GyrX,GyrY,GyrZ,AccX,AccY,AccZ,EG,EA,T,GH,AH,GHz,AHz",                           \
         "s#EEEooo--O--zz",                                                                        \
         "F-000000-----00",                                                                        \
         true},                                                                                    \
        {LOG_VIBE_MSG, sizeof(log_VIBE), "VIBE", "QBfffI", "TimeUS,IMU,VibeX,VibeY,VibeZ,Clip",    \
         "s#----",     "F-----",         true},                                                    \
        {LOG_ISBH_MSG,                                                                             \
         sizeof(log_ISBH),                                                                         \
         "ISBH",                                                                                   \
         "QHBBHHQf",                                                                               \
         "TimeUS,N,type,instance,mul,smp_cnt,SampleUS,smp_rate",                                   \
         "s-----sz",                                                                               \
         "F-----F-",                                                                               \
         false},                                                                                   \
    {                                                                                              \
        LOG_ISBD_MSG, sizeof(log_ISBD), "ISBD", "QHHaaa", "TimeUS,N,seqno,x,y,z", "s--ooo",        \
            "F--???", false                                                                        \
    }
