/*
 * Gives a binary-log message its description in three parts that must agree: an id, a fixed record
 * length and a table row joining both to name, format and labels. No function lives here; the
 * vehicle expands the row macros inside its own table, and the rate limiter looks rows up by id.
 * The length is the 3 header bytes plus the widths of the format letters. Nothing below checks
 * that sum, so adding a field means changing format, labels, units, multipliers and length in one
 * step, or a reader loses its place in the log.
 */
#pragma once
// LogStructure: the description of one binary-log message, as the
// vehicle's constant message table holds it and as the FMT and FMTU
// records announce it inside every log. The ids of the records the core
// itself writes are listed in LogMessages; LOG_CORE_STRUCTURES gives the
// descriptions of the logger's own records and LOG_COMMON_STRUCTURES those
// of the fixed records other components write through the logger, for the
// vehicle's table to include.

#include <cstdint>

// The row macros fill this by position, so the member order is fixed by them: swapping two of the
// string members would still compile and describe the fields wrongly. The texts are pointed to,
// not held, and must outlive the table; string literals do.
struct LogStructure {
    // Also the index into the rate limiter's per-id arrays, so two messages under one id would
    // share a timing slot and a streaming classification.
    uint8_t msg_type;        // message id, 1..255
    // Eight bits cap a record at 255 bytes, 252 of them fields. The longest records described
    // here, FMT and VER, take 89.
    uint8_t msg_len;         // record length in bytes, header included
    // The limit is FMT's four-byte n field. A name such as PARM fills it, leaving no room for a
    // terminating zero that a reader could rely on.
    const char *name;        // up to 4 characters
    // A letter sets both type and width: Q and d take 8 bytes, I, i, f and L 4, H, h and c 2, B, b
    // and M 1, n 4, N 16, Z 64. FMT carries the string in an N field, hence the limit; MAVC uses
    // all 16 letters.
    const char *format;      // up to 16 format letters
    // Bounded by FMT's 64-byte Z field, and in the order of the format letters. PM's fourteen
    // labels already take 62 characters with their commas, so one more would not fit.
    const char *labels;      // up to 64 characters, comma-separated
    // Matched to the format by position, so a field without a unit still needs its '-' as a
    // placeholder. FMTU stores the string in 16 bytes.
    const char *units;       // one unit letter per field
    // Tells how the stored number relates to the unit: F is a factor of 10^-6, so TimeUS with unit
    // s counts microseconds, and '0' is a factor of one. '-' means no multiplier applies.
    const char *multipliers; // one multiplier letter per field
    // A false does not exempt a record that its writer marks as streaming: should_log consults
    // this flag only for unmarked records of an id it has not timed yet.
    bool streaming;          // subject to the back ends' rate limiters
};

// Ids of the records written by the core.
enum LogMessages : uint8_t {
    // The values follow no numeric order, but each must stay unique, because a record carries
    // nothing but its id to say which layout it has. The compiler accepts duplicate enumerators
    // without complaint.
    LOG_PARAMETER_MSG = 32,
    LOG_MESSAGE_MSG = 59,
    LOG_RCIN_MSG = 60,
    LOG_RCIN2_MSG = 61,
    LOG_RSSI_MSG = 63,
    // An FMTU record points at the message it describes through FmtType; its unit and multiplier
    // letters are explained by the UNIT and MULT records, the next two ids.
    LOG_FORMAT_UNITS_MSG = 114,
    LOG_UNIT_MSG = 115,
    LOG_MULT_MSG = 116,
    LOG_MODE_MSG = 118,
    // FMT describes the other records and itself, so a reader has to know this id and its layout
    // beforehand to make sense of the rest.
    LOG_FORMAT_MSG = 128,
    LOG_MON_MSG = 88,
    LOG_WDOG_MSG = 89,
    LOG_STAK_MSG = 196,
    LOG_PERFORMANCE_MSG = 179,
    LOG_DF_MAV_STATS = 113,
    LOG_DSF_MSG = 177,
    LOG_EVENT_MSG = 181,
    LOG_ERROR_MSG = 184,
    LOG_FILE_MSG = 197,
    LOG_VER_MSG = 201,
    LOG_POWR_MSG = 66,
    LOG_MAVLINK_COMMAND_MSG = 77,
    LOG_CMD_MSG = 76,
    LOG_RADIO_MSG = 78,
    LOG_CSRV_MSG = 84,
    LOG_ESC_MSG = 85,
    // Eighteen channels plus TimeUS would need 19 format letters, past the limit of 16. RCOU
    // therefore carries channels 1 to 14 and RCO2 15 to 18; the RCIN and RCI2 pair is split at the
    // same point.
    LOG_RCOUT_MSG = 62,
    LOG_RCOUT2_MSG = 202,
    // The seven PID ids share one layout, so the id and the name are all that tells the
    // controllers apart in a log.
    LOG_PIDR_MSG = 101,
    LOG_PIDP_MSG = 102,
    LOG_PIDY_MSG = 103,
    LOG_PIDA_MSG = 104,
    LOG_PIDS_MSG = 105,
    LOG_PIDN_MSG = 106,
    LOG_PIDE_MSG = 107,
    LOG_SRTL_MSG = 178,
    LOG_RALLY_MSG = 117,
    LOG_PSCN_MSG = 188,
    LOG_PSCE_MSG = 189,
};

// Sync bytes opening every record.
static constexpr uint8_t HEAD_BYTE1 = 0xA3;
// A reader that has lost its place can search for the pair A3 95, but the same two bytes may occur
// inside a record's data, so a match alone does not prove a record start.
static constexpr uint8_t HEAD_BYTE2 = 0x95;
// The two sync bytes and the message id. The fields follow without padding, which is why the
// lengths below are plain sums of letter widths.
static constexpr uint8_t LOG_HEADER_LEN = 3;

// Record lengths of the core's records.
static constexpr uint8_t LOG_FMT_LEN = 89;
// Header 3, Q 8, B 1 and two N fields of 16 give 44.
static constexpr uint8_t LOG_FMTU_LEN = 44;
// Label is a Z field of 64 bytes whatever the text's length, so the total stays at 3 + 8 + 1 + 64
// = 76.
static constexpr uint8_t LOG_UNIT_LEN = 76;
// Mult is a d, an eight-byte double: 3 + 8 + 1 + 8 = 20. Writing a float there would leave the
// record four bytes short.
static constexpr uint8_t LOG_MULT_LEN = 20;
// The name has a 16-byte N field and the value and default are floats: 3 + 8 + 16 + 4 + 4 = 35. A
// parameter name beyond 16 characters would not fit.
static constexpr uint8_t LOG_PARM_LEN = 35;
// Leaves 64 bytes for text after the header and TimeUS (75 - 11), so a longer message cannot go
// into one record whole.
static constexpr uint8_t LOG_MSG_LEN = 75;
// M is one byte wide like B, so the three fields after TimeUS add 3 to the 11 bytes before them.
static constexpr uint8_t LOG_MODE_LEN = 14;
static constexpr uint8_t LOG_EV_LEN = 12;
static constexpr uint8_t LOG_ERR_LEN = 13;
// Packed layout puts fields at odd offsets: Bytes starts at 3 + 8 + 4 + 2 = 17. A struct with
// natural alignment would gain padding and no longer match the 33 bytes.
static constexpr uint8_t LOG_DSF_LEN = 33;
// Four 32-bit fields and nine single bytes: 3 + 8 + 16 + 9 = 36. A count above 255 would not fit
// in those bytes; the MAVLink back end keeps its block counts in 8 bits, 251 at most.
static constexpr uint8_t LOG_DMS_LEN = 36;
// FWS is a 64-byte Z field and makes up most of the record; the other fields add 22 bytes and the
// header 3.
static constexpr uint8_t LOG_VER_LEN = 89;
// Like FMT it has no TimeUS: 3 + 16 + 4 + 1 + 64 = 88. Data holds 64 bytes, so a file of 130 needs
// at least three records, for example at offsets 0, 64 and 128 with lengths 64, 64 and 2.
static constexpr uint8_t LOG_FILE_LEN = 88;
static constexpr uint8_t LOG_PM_LEN = 53;
// Tsk is a signed byte, so it can hold a negative value. The sum is 3 + 8 + 4 + 1 + 4 + 10 + 8 =
// 38.
static constexpr uint8_t LOG_MON_LEN = 38;
// TN is an n field with 4 characters, while Name in STAK is an N with 16, so the same text may fit
// there and not here. The total is 3 + 44 = 47.
static constexpr uint8_t LOG_WDOG_LEN = 47;
static constexpr uint8_t LOG_STAK_LEN = 33;
static constexpr uint8_t LOG_POWR_LEN = 24;
// X and Y are 32-bit integers while Z is a float. With sixteen fields the format is full, so a
// further value would need a second record.
static constexpr uint8_t LOG_MAVC_LEN = 48;
// Lat and Lng are L fields, degrees times 10^7 in 32 bits, and multiplier G scales them back:
// 451234567 reads as 45.1234567. A float has 24 significant bits and could not hold that number
// exactly.
static constexpr uint8_t LOG_CMD_LEN = 46;
static constexpr uint8_t LOG_RAD_LEN = 20;
// TimeUS and fourteen H channels: 3 + 8 + 28 = 39, the same as RCOU.
static constexpr uint8_t LOG_RCIN_LEN = 39;
// Besides channels 15 and 16 the record carries a 16-bit OMask and one byte of Flags: 3 + 8 + 6 +
// 1 = 18.
static constexpr uint8_t LOG_RCI2_LEN = 18;
static constexpr uint8_t LOG_RSSI_LEN = 19;
// Ten of its fields after TimeUS and Id mix floats and bytes: eight f and two B, so 3 + 8 + 1 + 32
// + 2 = 46.
static constexpr uint8_t LOG_CSRV_LEN = 46;
// Temp and MotTemp are c fields, signed 16-bit hundredths: 36.5 degrees is stored as 3650, and the
// range ends at 327.67. The sum is 3 + 8 + 1 + 16 + 2 + 4 + 2 + 4 = 40.
static constexpr uint8_t LOG_ESC_LEN = 40;
static constexpr uint8_t LOG_RCOUT_LEN = 39;
// Four channels of two bytes: 3 + 8 + 8 = 19. Like ESC and RCOU its row is marked streaming, so
// the rate limiter may drop records.
static constexpr uint8_t LOG_RCOUT2_LEN = 19;
// Ten floats and a byte of flags: 3 + 8 + 40 + 1 = 52. LOG_PID_STRUCTURE puts it in the row of any
// controller, so changing it affects them all.
static constexpr uint8_t LOG_PID_LEN = 52;
static constexpr uint8_t LOG_SRTL_LEN = 29;
// Eight floats after TimeUS: 3 + 8 + 32 = 43. PSCN and PSCE differ in labels, not in layout.
static constexpr uint8_t LOG_PSC_LEN = 43;
// Alt is an h, a signed 16-bit count of whole metres, so it ends at 32767 and drops fractions. The
// sum is 3 + 8 + 2 + 8 + 2 + 1 = 24.
static constexpr uint8_t LOG_RALLY_LEN = 24;

// A mission command (HK_Logger::Write_Mission_Cmd), one of the common
// records; also the record of the start-of-log mission dump.
#define LOG_CMD_STRUCTURE                                                                          \
    {LOG_CMD_MSG,                                                                                  \
     LOG_CMD_LEN,                                                                                  \
     "CMD",                                                                                        \
     "QHHHffffLLfB",                                                                               \
     "TimeUS,CTot,CNum,CId,Prm1,Prm2,Prm3,Prm4,Lat,Lng,Alt,Frame",                                 \
     "s-------DUm-",                                                                               \
     "F-------GG0-",                                                                               \
     false}

// The core's records, for the vehicle's message table.
#define LOG_CORE_STRUCTURES                                                                        \
    {LOG_FORMAT_MSG, LOG_FMT_LEN, "FMT", "BBnNZ", "Type,Length,Name,Format,Columns",               \
     "-b---",        "-----",     false},                                                          \
        {LOG_UNIT_MSG, LOG_UNIT_LEN, "UNIT", "QbZ", "TimeUS,Id,Label", "s--", "F--", false},       \
        {LOG_FORMAT_UNITS_MSG,                                                                     \
         LOG_FMTU_LEN,                                                                             \
         "FMTU",                                                                                   \
         "QBNN",                                                                                   \
         "TimeUS,FmtType,UnitIds,MultIds",                                                         \
         "s---",                                                                                   \
         "F---",                                                                                   \
         false},                                                                                   \
        {LOG_MULT_MSG, LOG_MULT_LEN, "MULT", "Qbd", "TimeUS,Id,Mult", "s--", "F--", false},        \
        {LOG_PARAMETER_MSG,           LOG_PARM_LEN, "PARM", "QNff",                                \
         "TimeUS,Name,Value,Default", "s---",       "F---", false},                                \
        {LOG_MESSAGE_MSG, LOG_MSG_LEN, "MSG", "QZ", "TimeUS,Message", "s-", "F-", false},          \
        {LOG_MODE_MSG, LOG_MODE_LEN, "MODE", "QMBB", "TimeUS,Mode,ModeNum,Rsn",                    \
         "s---",       "F---",       false},                                                       \
        {LOG_EVENT_MSG, LOG_EV_LEN, "EV", "QB", "TimeUS,Id", "s-", "F-", false},                   \
        {LOG_ERROR_MSG, LOG_ERR_LEN, "ERR", "QBB", "TimeUS,Subsys,ECode", "s--", "F--", false},    \
        {LOG_DSF_MSG, LOG_DSF_LEN, "DSF", "QIHIIII", "TimeUS,Dp,Blk,Bytes,FMn,FMx,FAv",            \
         "s--b---",   "F--0---",   false},                                                         \
        {LOG_DF_MAV_STATS,                                                                         \
         LOG_DMS_LEN,                                                                              \
         "DMS",                                                                                    \
         "QIIIIBBBBBBBBB",                                                                         \
         "TimeUS,N,Dp,RT,RS,Fa,Fmn,Fmx,Pa,Pmn,Pmx,Sa,Smn,Smx",                                     \
         "s-------------",                                                                         \
         "F-------------",                                                                         \
         false},                                                                                   \
        {LOG_VER_MSG,                                                                              \
         LOG_VER_LEN,                                                                              \
         "VER",                                                                                    \
         "QBHBBBBIZHB",                                                                            \
         "TimeUS,BT,BST,Maj,Min,Pat,FWT,GH,FWS,APJ,BU",                                            \
         "s----------",                                                                            \
         "F----------",                                                                            \
         false},                                                                                   \
    {                                                                                              \
        LOG_FILE_MSG, LOG_FILE_LEN, "FILE", "NIBZ", "FileName,Offset,Length,Data", "----", "----", \
            false                                                                                  \
    }

// The task scheduler's performance record.
#define LOG_SCHEDULER_STRUCTURES                                                                   \
    {                                                                                              \
        LOG_PERFORMANCE_MSG, LOG_PM_LEN, "PM", "QHHHIIHHIIIIII",                                   \
            "TimeUS,LR,NLon,NL,MaxT,Mem,Load,ErrL,IntE,ErrC,SPI,I2C,I2CI,Ex", "sz--sb-------s",    \
            "F0--F0-------F", false                                                                \
    }

// The board monitor's records: a stalled main loop, the previous run's
// state after a watchdog reset, and one thread's stack use.
#define LOG_MONITOR_STRUCTURES                                                                     \
    {LOG_MON_MSG,                                                                                  \
     LOG_MON_LEN,                                                                                  \
     "MON",                                                                                        \
     "QIbIHHHHHII",                                                                                \
     "TimeUS,Dly,Tsk,IErr,IErrCnt,IErrLn,MM,MC,SmLn,SPICnt,I2CCnt",                                \
     "ss---------",                                                                                \
     "FC---------",                                                                                \
     false},                                                                                       \
        {LOG_WDOG_MSG,                                                                             \
         LOG_WDOG_LEN,                                                                             \
         "WDOG",                                                                                   \
         "QbIHHHHHHHIBIIn",                                                                        \
         "TimeUS,Tsk,IE,IEC,IEL,MvMsg,MvCmd,SmLn,FL,FT,FA,FP,ICSR,LR,TN",                          \
         "s--------------",                                                                        \
         "F--------------",                                                                        \
         false},                                                                                   \
    {                                                                                              \
        LOG_STAK_MSG, LOG_STAK_LEN, "STAK", "QBBHHN", "TimeUS,Id,Pri,Total,Free,Name", "s#-bb-",   \
            "F-----", false                                                                        \
    }

// One controller axis (HK_PIDInfo): every PID record has this layout under
// the id the vehicle gives the controller. Flags: bit 0 integrator held by
// the limit, bit 1 P and D scaled by the PD limit, bit 2 filters reset,
// bit 3 integrator set.
#define LOG_PID_STRUCTURE(id, name)                                                                \
    {                                                                                              \
        id, LOG_PID_LEN, name, "QffffffffffB", "TimeUS,Tar,Act,Err,P,I,D,FF,DFF,Dmod,SRate,Flags", \
            "s-----------", "F-----------", false                                                  \
    }

// One horizontal axis of the position controller: target and actual
// position, then desired, target and actual velocity and acceleration;
// metres-based (the writers scale the controller's centimetres).
#define LOG_PSC_STRUCTURE(id, name, labels)                                                        \
    {                                                                                              \
        id, LOG_PSC_LEN, name, "Qffffffff", labels, "smmnnnooo", "F00000000", false                \
    }

// The fixed records other components write through the logger: board
// power, the servo outputs' pulses, ground-station commands, the telemetry
// radio's status, ESC telemetry, smart servos, controller axes, the return
// path and the position controller.
#define LOG_COMMON_STRUCTURES                                                                      \
    {LOG_RCIN_MSG,                                                                                 \
     LOG_RCIN_LEN,                                                                                 \
     "RCIN",                                                                                       \
     "QHHHHHHHHHHHHHH",                                                                            \
     "TimeUS,C1,C2,C3,C4,C5,C6,C7,C8,C9,C10,C11,C12,C13,C14",                                      \
     "sYYYYYYYYYYYYYY",                                                                            \
     "F--------------",                                                                            \
     false},                                                                                       \
        {LOG_RCIN2_MSG, LOG_RCI2_LEN, "RCI2", "QHHHB", "TimeUS,C15,C16,OMask,Flags",               \
         "sYY--",       "F----",      false},                                                      \
        {LOG_POWR_MSG, LOG_POWR_LEN, "POWR", "QffHHB", "TimeUS,Vcc,VServo,Flags,AccFlags,Safety",  \
         "svv---",     "F00---",     false},                                                       \
        {LOG_MAVLINK_COMMAND_MSG,                                                                  \
         LOG_MAVC_LEN,                                                                             \
         "MAVC",                                                                                   \
         "QBBBBBHffffiifBB",                                                                       \
         "TimeUS,TS,TC,SS,SC,Fr,Cmd,P1,P2,P3,P4,X,Y,Z,Res,WL",                                     \
         "s---------------",                                                                       \
         "F---------------",                                                                       \
         false},                                                                                   \
        LOG_CMD_STRUCTURE,                                                                         \
        {LOG_RSSI_MSG, LOG_RSSI_LEN, "RSSI", "Qff", "TimeUS,RXRSSI,RXLQ", "s--", "F--", false},    \
        {LOG_RADIO_MSG,                                                                            \
         LOG_RAD_LEN,                                                                              \
         "RAD",                                                                                    \
         "QBBBBBHH",                                                                               \
         "TimeUS,RSSI,RemRSSI,TxBuf,Noise,RemNoise,RxErrors,Fixed",                                \
         "s--%----",                                                                               \
         "F--0----",                                                                               \
         false},                                                                                   \
        {LOG_ESC_MSG,                                                                              \
         LOG_ESC_LEN,                                                                              \
         "ESC",                                                                                    \
         "QBffffcfcf",                                                                             \
         "TimeUS,Instance,RPM,RawRPM,Volt,Curr,Temp,CTot,MotTemp,Err",                             \
         "s#qqvAOaO%",                                                                             \
         "F-00--BCB-",                                                                             \
         true},                                                                                    \
        {LOG_RCOUT_MSG,                                                                            \
         LOG_RCOUT_LEN,                                                                            \
         "RCOU",                                                                                   \
         "QHHHHHHHHHHHHHH",                                                                        \
         "TimeUS,C1,C2,C3,C4,C5,C6,C7,C8,C9,C10,C11,C12,C13,C14",                                  \
         "sYYYYYYYYYYYYYY",                                                                        \
         "F--------------",                                                                        \
         true},                                                                                    \
        {LOG_RCOUT2_MSG,           LOG_RCOUT2_LEN, "RCO2",  "QHHHH",                               \
         "TimeUS,C15,C16,C17,C18", "sYYYY",        "F----", true},                                 \
        {LOG_CSRV_MSG,                                                                             \
         LOG_CSRV_LEN,                                                                             \
         "CSRV",                                                                                   \
         "QBfffBfffffB",                                                                           \
         "TimeUS,Id,Pos,Force,Speed,Pow,PosCmd,V,A,MotT,PCBT,Err",                                 \
         "s#---%-vAOO-",                                                                           \
         "F----0-0000-",                                                                           \
         false},                                                                                   \
        LOG_PID_STRUCTURE(LOG_PIDR_MSG, "PIDR"), LOG_PID_STRUCTURE(LOG_PIDP_MSG, "PIDP"),          \
        LOG_PID_STRUCTURE(LOG_PIDY_MSG, "PIDY"), LOG_PID_STRUCTURE(LOG_PIDA_MSG, "PIDA"),          \
        LOG_PID_STRUCTURE(LOG_PIDS_MSG, "PIDS"), LOG_PID_STRUCTURE(LOG_PIDN_MSG, "PIDN"),          \
        LOG_PID_STRUCTURE(LOG_PIDE_MSG, "PIDE"), {LOG_SRTL_MSG,                                    \
                                                  LOG_SRTL_LEN,                                    \
                                                  "SRTL",                                          \
                                                  "QBHHBfff",                                      \
                                                  "TimeUS,Active,NumPts,MaxPts,Action,N,E,D",      \
                                                  "s----mmm",                                      \
                                                  "F----000",                                      \
                                                  false},                                          \
        LOG_PSC_STRUCTURE(LOG_PSCN_MSG, "PSCN", "TimeUS,TPN,PN,DVN,TVN,VN,DAN,TAN,AN"),            \
        LOG_PSC_STRUCTURE(LOG_PSCE_MSG, "PSCE", "TimeUS,TPE,PE,DVE,TVE,VE,DAE,TAE,AE"),            \
    {                                                                                              \
        LOG_RALLY_MSG, LOG_RALLY_LEN, "RALY", "QBBLLhB", "TimeUS,Tot,Seq,Lat,Lng,Alt,Flags",       \
            "s--DUm-", "F--GG0-", false                                                            \
    }
