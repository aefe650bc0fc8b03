/*
 * Defines the ids, byte layouts and table entries that let replay data be written as raw memory
 * and still be decoded field by field. The sensor snapshot classes hold these payloads in
 * HK_DAL_Record, refill them each frame and pass them with the matching id to
 * HK_DAL::WriteLogMessage. A layout is described twice, once as a struct and once as a format
 * string in the table, and nothing here checks one against the other. Adding, moving or resizing a
 * field therefore means changing the struct, the format, the labels, the units and the multipliers
 * together.
 */
#pragma once
// The estimator's replay records: one packed payload per record (the log
// record without its 3-byte header), as HK_DAL keeps them and as
// HK_Logger::WriteReplayBlock writes them, and LOG_DAL_STRUCTURES for the
// vehicle's message table. Each payload's bytes are exactly the record's
// fields in format order, so a record is compared and written as it sits.

#include "core/logger/LogStructure.hpp"

#include <cstdint>

// Every id is written out, so adding a name in the middle does not shift the others. The numbers
// have gaps, for example between 130 and 134, and a new id must be unique and fit in a uint8_t.
// Each id here has one entry in LOG_DAL_STRUCTURES.
enum LogDalMessages : uint8_t {
    LOG_RFRH_MSG = 129,
    LOG_RFRF_MSG = 130,
    LOG_REV3_MSG = 134,
    LOG_RSO3_MSG = 135,
    LOG_RFRN_MSG = 138,
    LOG_RISH_MSG = 139,
    LOG_RISI_MSG = 140,
    LOG_RBRH_MSG = 141,
    LOG_RBRI_MSG = 142,
    LOG_RRNH_MSG = 143,
    LOG_RRNI_MSG = 144,
    LOG_RGPH_MSG = 145,
    LOG_RGPI_MSG = 146,
    LOG_RGPJ_MSG = 147,
    LOG_RASH_MSG = 148,
    LOG_RASI_MSG = 149,
    LOG_RVOH_MSG = 152,
    LOG_RMGH_MSG = 153,
    LOG_RMGI_MSG = 154,
    LOG_ROFH_MSG = 155,
    LOG_REPH_MSG = 156,
    LOG_REVH_MSG = 158,
    LOG_RWOH_MSG = 159,
    LOG_RBOH_MSG = 160,
};

// Frame header: when the frame's IMU sample was published.
struct __attribute__((packed)) log_RFRH {
    // Eight bytes here and four below make 12, the width of the format QI. Without the packed
    // attribute, a compiler that aligns 64-bit values to eight bytes would pad the struct to 16
    // and the logged length would no longer fit the format.
    uint64_t time_us;
    uint32_t time_flying_ms; // since the likely-flying flag was set, 0 while clear
};
// Frame end: which estimator calls shared the frame, and the low-time bits.
struct __attribute__((packed)) log_RFRF {
    uint8_t frame_types;
    uint8_t core_slow;
};
// Gathers values that belong to the vehicle as a whole and not to one sensor. The payload is 35
// bytes: three 4-byte position fields, five more 4-byte fields and three single bytes.
struct __attribute__((packed)) log_RFRN {
    int32_t lat; // home, 1e-7 deg
    int32_t lng;
    // The table pairs the unit m with the multiplier B, which stands for hundredths, so a stored
    // 12345 is shown as 123.45 m.
    int32_t alt; // home, cm
    float EAS2TAS;
    uint32_t available_memory;
    float ahrs_trim_x; // rad
    float ahrs_trim_y;
    float ahrs_trim_z;
    uint8_t vehicle_class;
    uint8_t ekf_type;
    uint8_t state_bitmask; // see HK_DAL::RFRN_*
};
// The smallest payload, a single byte, which makes a record of 4 bytes with its header.
struct __attribute__((packed)) log_REV3 {
    uint8_t event;
};
// A position in the same scaling as home in log_RFRN: latitude and longitude in 1e-7 degrees and
// altitude in centimetres. A latitude of 515000000 is 51.5 degrees, and an altitude of 12000 is
// 120 m.
struct __attribute__((packed)) log_RSO3 {
    int32_t lat;
    int32_t lng;
    int32_t alt;
};
// Describes the IMU set, while log_RISI carries the samples. The loop time is in seconds, so a 400
// Hz loop corresponds to 0.0025. HK_DAL_InertialSensor caps both counts at its number of records,
// but copies the two primary indexes as given.
struct __attribute__((packed)) log_RISH {
    uint16_t loop_rate_hz;
    uint8_t primary_gyro;
    uint8_t primary_accel;
    float loop_delta_t;
    uint8_t accel_count;
    uint8_t gyro_count;
};
// Holds changes accumulated over an interval, not rates. Velocity and angle have separate
// intervals, so each must be divided by its own: 0.02 m/s over 0.002 s is 10 m/s/s.
struct __attribute__((packed)) log_RISI {
    float delta_velocity_x, delta_velocity_y, delta_velocity_z;
    float delta_angle_x, delta_angle_y, delta_angle_z;
    float delta_velocity_dt;
    float delta_angle_dt;
    uint8_t flags; // bit 0 accel used, 1 gyro used, 2 dv obtained, 3 da obtained
    uint8_t instance;
};
// Primary comes before the count here and in log_RASH, but after it in log_RGPH. All of these
// fields are uint8_t, so a positional initialiser in the wrong order would still compile.
struct __attribute__((packed)) log_RBRH {
    uint8_t primary;
    uint8_t num_instances;
};
// The instance is the last byte, marked # in the units, and tells apart records that share one id.
// HK_DAL_Baro sets it once in its constructor and does not touch it while refreshing.
struct __attribute__((packed)) log_RBRI {
    // A 32-bit millisecond count wraps after about 49.7 days, so ages should be taken by unsigned
    // subtraction and not by comparing two times directly.
    uint32_t last_update_ms;
    float altitude_m;
    uint8_t healthy;
    uint8_t instance;
};
// Lengths are signed 16-bit centimetres, matching h in the format; the B multipliers turn them
// into metres for display.
struct __attribute__((packed)) log_RRNH {
    int16_t ground_clearance_cm;
    int16_t max_distance_cm;
    uint8_t num_sensors;
};
// Position offsets are floats in metres while the distance is an integer in centimetres, so the
// two need different multipliers, 0 and B. A distance of 1234 is shown as 12.34 m.
struct __attribute__((packed)) log_RRNI {
    float pos_offset_x, pos_offset_y, pos_offset_z;
    uint16_t distance_cm;
    // Orientation and status are enum values narrowed to one byte by HK_DAL_RangeFinder.
    uint8_t orientation;
    uint8_t status;
    uint8_t instance;
};
// The count does not tell how many instance records exist: HK_DAL_GPS refreshes log_RGPI and
// log_RGPJ for all its slots, whatever num_sensors says.
struct __attribute__((packed)) log_RGPH {
    uint8_t num_sensors;
    uint8_t primary_sensor;
};
// Carries what tends to stay the same between fixes. Because it is separate from log_RGPJ, a new
// fix with unchanged details does not force these 20 bytes to be written again.
struct __attribute__((packed)) log_RGPI {
    float antenna_offset_x, antenna_offset_y, antenna_offset_z;
    float lag_sec;
    uint8_t flags; // see HK_DAL_GPS::FLAG_*
    uint8_t status;
    uint8_t num_sats;
    uint8_t instance;
};
// The largest payload: 55 bytes, or 58 with the header. The length field in the table is a
// uint8_t, so a payload may not grow beyond 252 bytes.
struct __attribute__((packed)) log_RGPJ {
    uint32_t last_message_time_ms;
    float velocity_x, velocity_y, velocity_z;
    float speed_accuracy;
    float yaw_deg, yaw_accuracy_deg;
    // Yaw has its own time, since it need not be as recent as the message time above.
    uint32_t yaw_deg_time_ms;
    int32_t lat, lng, alt;
    float horizontal_accuracy;
    float vertical_accuracy;
    // Stored in hundredths, as the multiplier B shows: 85 means an HDOP of 0.85.
    uint16_t hdop;
    uint8_t instance;
};
struct __attribute__((packed)) log_RASH {
    uint8_t primary;
    uint8_t num_sensors;
};
// The first log column is labelled pd but holds the airspeed field, given in m/s by its unit n.
struct __attribute__((packed)) log_RASI {
    float airspeed;
    uint32_t last_update_ms;
    uint8_t healthy;
    uint8_t use;
    uint8_t instance;
};
struct __attribute__((packed)) log_RVOH {
    float pos_offset_x, pos_offset_y, pos_offset_z;
    uint32_t delay_ms;
    uint8_t healthy;
    uint8_t enabled;
};
// One float followed by seven bytes, 11 in all. HK_DAL_Compass caps count at its number of records
// but stores num_enabled and first_usable uncapped, so neither should be used as an array index
// without a check.
struct __attribute__((packed)) log_RMGH {
    float declination;
    uint8_t available;
    uint8_t count;
    uint8_t auto_declination_enabled;
    uint8_t num_enabled;
    uint8_t learn_offsets_enabled;
    uint8_t consistent;
    uint8_t first_usable;
};
struct __attribute__((packed)) log_RMGI {
    // Microseconds, unlike the millisecond times of the other sensors, hence multiplier F and not
    // C. In 32 bits it wraps after about 71.6 minutes.
    uint32_t last_update_usec;
    // Offsets and field are in milligauss; the table shows them in gauss, so 450 appears as 0.45.
    float offsets_x, offsets_y, offsets_z;
    float field_x, field_y, field_z;
    uint8_t use_for_yaw;
    uint8_t healthy;
    uint8_t have_scale_factor;
    uint8_t instance;
};
struct __attribute__((packed)) log_ROFH {
    float raw_flow_x, raw_flow_y;
    float raw_gyro_x, raw_gyro_y;
    uint32_t msecFlowMeas;
    float pos_offset_x, pos_offset_y, pos_offset_z;
    float height_override;
    uint8_t quality;
};
// The quaternion has no unit or multiplier, so its four columns are marked with dashes. Position
// error is in metres and angle error in radians.
struct __attribute__((packed)) log_REPH {
    float pos_x, pos_y, pos_z;
    float quat_1, quat_2, quat_3, quat_4;
    float pos_err;
    float ang_err;
    uint32_t time_ms;
    uint32_t reset_time_ms;
    // Sixteen bits of milliseconds hold a delay of up to 65.535 s.
    uint16_t delay_ms;
};
// Similar to log_REPH but with a single error value and no reset time, giving 22 bytes.
struct __attribute__((packed)) log_REVH {
    float vel_x, vel_y, vel_z;
    float err;
    uint32_t time_ms;
    uint16_t delay_ms;
};
// An angle change in radians over delTime seconds, with the radius in metres. Angle times radius
// gives the arc length: 0.5 rad at 0.1 m is 0.05 m.
struct __attribute__((packed)) log_RWOH {
    float delAng;
    float delTime;
    uint32_t timeStamp_ms;
    float pos_x, pos_y, pos_z;
    float radius;
};
// Translation and rotation are changes over delTime, not absolute values, so a lost record loses
// that part of the motion. Eight floats, the time, three more floats and the 16-bit delay add up
// to 50 bytes.
struct __attribute__((packed)) log_RBOH {
    float quality;
    float delPos_x, delPos_y, delPos_z;
    float delAng_x, delAng_y, delAng_z;
    float delTime;
    uint32_t timeStamp_ms;
    float posOffset_x, posOffset_y, posOffset_z;
    uint16_t delay_ms;
};

// Record length with its header.
#define HK_DAL_LEN(s) uint8_t(sizeof(s) + LOG_HEADER_LEN)

// Each entry gives the id, full length, name, format, labels, units and multipliers. Format, units
// and multipliers need one character per field, and labels one name per field. Q takes eight
// bytes, I, i and f four, H and h two, B one; their sum must equal the struct size. For RISH,
// HBBfBB gives 2 + 1 + 1 + 4 + 1 + 1 = 10, or 13 with the header. Entries need not follow id
// order: RFRN stands before REV3. The last entry has no trailing comma, so whatever follows the
// macro in a table must supply one.
#define LOG_DAL_STRUCTURES                                                                         \
    {LOG_RFRH_MSG, HK_DAL_LEN(log_RFRH), "RFRH", "QI", "TimeUS,TF", "ss", "FC", false},            \
        {LOG_RFRF_MSG, HK_DAL_LEN(log_RFRF), "RFRF", "BB", "FTypes,Slow", "--", "--", false},      \
        {LOG_RFRN_MSG,                                                                             \
         HK_DAL_LEN(log_RFRN),                                                                     \
         "RFRN",                                                                                   \
         "IIIfIfffBBB",                                                                            \
         "HLat,HLon,HAlt,E2T,AM,TX,TY,TZ,VC,EKT,Flags",                                            \
         "DUm-brrr---",                                                                            \
         "GGB-0000---",                                                                            \
         false},                                                                                   \
        {LOG_REV3_MSG, HK_DAL_LEN(log_REV3), "REV3", "B", "Event", "-", "-", false},               \
        {LOG_RSO3_MSG, HK_DAL_LEN(log_RSO3), "RSO3", "III", "Lat,Lon,Alt", "DUm", "GGB", false},   \
        {LOG_RISH_MSG,                                                                             \
         HK_DAL_LEN(log_RISH),                                                                     \
         "RISH",                                                                                   \
         "HBBfBB",                                                                                 \
         "LR,PG,PA,LD,AC,GC",                                                                      \
         "z--s--",                                                                                 \
         "0--0--",                                                                                 \
         false},                                                                                   \
        {LOG_RISI_MSG,                                                                             \
         HK_DAL_LEN(log_RISI),                                                                     \
         "RISI",                                                                                   \
         "ffffffffBB",                                                                             \
         "DVX,DVY,DVZ,DAX,DAY,DAZ,DVDT,DADT,Flags,I",                                              \
         "nnnrrrss-#",                                                                             \
         "00000000--",                                                                             \
         false},                                                                                   \
        {LOG_RBRH_MSG, HK_DAL_LEN(log_RBRH), "RBRH", "BB", "Primary,NumInst", "--", "--", false},  \
        {LOG_RBRI_MSG, HK_DAL_LEN(log_RBRI), "RBRI", "IfBB", "LastUpdate,Alt,H,I", "sm-#", "C0--", \
         false},                                                                                   \
        {LOG_RRNH_MSG, HK_DAL_LEN(log_RRNH), "RRNH", "hhB", "GCl,MaxD,NumSensors", "mm-", "BB-",   \
         false},                                                                                   \
        {LOG_RRNI_MSG,                                                                             \
         HK_DAL_LEN(log_RRNI),                                                                     \
         "RRNI",                                                                                   \
         "fffHBBB",                                                                                \
         "PX,PY,PZ,Dist,Orient,Status,I",                                                          \
         "mmmm--#",                                                                                \
         "000B---",                                                                                \
         false},                                                                                   \
        {LOG_RGPH_MSG, HK_DAL_LEN(log_RGPH), "RGPH", "BB", "NumInst,Primary", "--", "--", false},  \
        {LOG_RGPI_MSG, HK_DAL_LEN(log_RGPI), "RGPI", "ffffBBBB", "OX,OY,OZ,Lg,Flags,Stat,NSats,I", \
         "mmms--S#",   "0000----",           false},                                               \
        {LOG_RGPJ_MSG,                                                                             \
         HK_DAL_LEN(log_RGPJ),                                                                     \
         "RGPJ",                                                                                   \
         "IffffffIiiiffHB",                                                                        \
         "TS,VX,VY,VZ,SA,Y,YA,YT,Lat,Lon,Alt,HA,VA,HD,I",                                          \
         "snnnnddsDUmmm-#",                                                                        \
         "C000000CGGB00B-",                                                                        \
         false},                                                                                   \
        {LOG_RASH_MSG, HK_DAL_LEN(log_RASH), "RASH", "BB", "Primary,NumInst", "--", "--", false},  \
        {LOG_RASI_MSG,                                                                             \
         HK_DAL_LEN(log_RASI),                                                                     \
         "RASI",                                                                                   \
         "fIBBB",                                                                                  \
         "pd,UpdateMS,H,Use,I",                                                                    \
         "ns--#",                                                                                  \
         "0C---",                                                                                  \
         false},                                                                                   \
        {LOG_RVOH_MSG,                                                                             \
         HK_DAL_LEN(log_RVOH),                                                                     \
         "RVOH",                                                                                   \
         "fffIBB",                                                                                 \
         "OX,OY,OZ,Del,H,Ena",                                                                     \
         "mmms--",                                                                                 \
         "000C--",                                                                                 \
         false},                                                                                   \
        {LOG_RMGH_MSG,                                                                             \
         HK_DAL_LEN(log_RMGH),                                                                     \
         "RMGH",                                                                                   \
         "fBBBBBBB",                                                                               \
         "Dec,Avail,NumInst,AutoDec,NumEna,LOE,C,FUsable",                                         \
         "r-------",                                                                               \
         "0-------",                                                                               \
         false},                                                                                   \
        {LOG_RMGI_MSG,                                                                             \
         HK_DAL_LEN(log_RMGI),                                                                     \
         "RMGI",                                                                                   \
         "IffffffBBBB",                                                                            \
         "LU,OX,OY,OZ,FX,FY,FZ,UFY,H,HSF,I",                                                       \
         "sGGGGGG---#",                                                                            \
         "FCCCCCC----",                                                                            \
         false},                                                                                   \
        {LOG_ROFH_MSG,                                                                             \
         HK_DAL_LEN(log_ROFH),                                                                     \
         "ROFH",                                                                                   \
         "ffffIffffB",                                                                             \
         "FX,FY,GX,GY,Tms,PX,PY,PZ,HgtOvr,Qual",                                                   \
         "EEEEsmmmm-",                                                                             \
         "0000C0000-",                                                                             \
         false},                                                                                   \
        {LOG_REPH_MSG,                                                                             \
         HK_DAL_LEN(log_REPH),                                                                     \
         "REPH",                                                                                   \
         "fffffffffIIH",                                                                           \
         "PX,PY,PZ,Q1,Q2,Q3,Q4,PEr,AEr,TS,RT,D",                                                   \
         "mmm----mrsss",                                                                           \
         "000----00CCC",                                                                           \
         false},                                                                                   \
        {LOG_REVH_MSG,                                                                             \
         HK_DAL_LEN(log_REVH),                                                                     \
         "REVH",                                                                                   \
         "ffffIH",                                                                                 \
         "VX,VY,VZ,Er,TS,D",                                                                       \
         "nnnnss",                                                                                 \
         "0000CC",                                                                                 \
         false},                                                                                   \
        {LOG_RWOH_MSG,                                                                             \
         HK_DAL_LEN(log_RWOH),                                                                     \
         "RWOH",                                                                                   \
         "ffIffff",                                                                                \
         "DA,DT,TS,PX,PY,PZ,R",                                                                    \
         "rssmmmm",                                                                                \
         "00C0000",                                                                                \
         false},                                                                                   \
    {                                                                                              \
        LOG_RBOH_MSG, HK_DAL_LEN(log_RBOH), "RBOH", "ffffffffIfffH",                               \
            "Q,DPX,DPY,DPZ,DAX,DAY,DAZ,DT,TS,OX,OY,OZ,D", "-mmmrrrssmmms", "-0000000C000C", false  \
    }
