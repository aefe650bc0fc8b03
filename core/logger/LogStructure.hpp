#pragma once
// LogStructure: the description of one binary-log message, as the
// vehicle's constant message table holds it and as the FMT and FMTU
// records announce it inside every log. The ids of the records the core
// itself writes are listed in LogMessages, and LOG_CORE_STRUCTURES gives
// their descriptions for the vehicle's table to include.

#include <cstdint>

struct LogStructure {
    uint8_t msg_type;     // message id, 1..255
    uint8_t msg_len;      // record length in bytes, header included
    const char *name;     // up to 4 characters
    const char *format;   // up to 16 format letters
    const char *labels;   // up to 64 characters, comma-separated
    const char *units;    // one unit letter per field
    const char *multipliers; // one multiplier letter per field
    bool streaming;       // subject to the back ends' rate limiters
};

// Ids of the records written by the core.
enum LogMessages : uint8_t {
    LOG_PARAMETER_MSG = 32,
    LOG_MESSAGE_MSG = 59,
    LOG_FORMAT_UNITS_MSG = 114,
    LOG_UNIT_MSG = 115,
    LOG_MULT_MSG = 116,
    LOG_MODE_MSG = 118,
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
};

// Sync bytes opening every record.
static constexpr uint8_t HEAD_BYTE1 = 0xA3;
static constexpr uint8_t HEAD_BYTE2 = 0x95;
static constexpr uint8_t LOG_HEADER_LEN = 3;

// Record lengths of the core's records.
static constexpr uint8_t LOG_FMT_LEN = 89;
static constexpr uint8_t LOG_FMTU_LEN = 44;
static constexpr uint8_t LOG_UNIT_LEN = 76;
static constexpr uint8_t LOG_MULT_LEN = 20;
static constexpr uint8_t LOG_PARM_LEN = 35;
static constexpr uint8_t LOG_MSG_LEN = 75;
static constexpr uint8_t LOG_MODE_LEN = 14;
static constexpr uint8_t LOG_EV_LEN = 12;
static constexpr uint8_t LOG_ERR_LEN = 13;
static constexpr uint8_t LOG_DSF_LEN = 33;
static constexpr uint8_t LOG_VER_LEN = 89;
static constexpr uint8_t LOG_FILE_LEN = 88;
static constexpr uint8_t LOG_PM_LEN = 53;
static constexpr uint8_t LOG_MON_LEN = 38;
static constexpr uint8_t LOG_WDOG_LEN = 47;
static constexpr uint8_t LOG_STAK_LEN = 33;

// The core's records, for the vehicle's message table.
#define LOG_CORE_STRUCTURES \
    { LOG_FORMAT_MSG, LOG_FMT_LEN, "FMT", "BBnNZ", "Type,Length,Name,Format,Columns", "-b---", "-----", false }, \
    { LOG_UNIT_MSG, LOG_UNIT_LEN, "UNIT", "QbZ", "TimeUS,Id,Label", "s--", "F--", false }, \
    { LOG_FORMAT_UNITS_MSG, LOG_FMTU_LEN, "FMTU", "QBNN", "TimeUS,FmtType,UnitIds,MultIds", "s---", "F---", false }, \
    { LOG_MULT_MSG, LOG_MULT_LEN, "MULT", "Qbd", "TimeUS,Id,Mult", "s--", "F--", false }, \
    { LOG_PARAMETER_MSG, LOG_PARM_LEN, "PARM", "QNff", "TimeUS,Name,Value,Default", "s---", "F---", false }, \
    { LOG_MESSAGE_MSG, LOG_MSG_LEN, "MSG", "QZ", "TimeUS,Message", "s-", "F-", false }, \
    { LOG_MODE_MSG, LOG_MODE_LEN, "MODE", "QMBB", "TimeUS,Mode,ModeNum,Rsn", "s---", "F---", false }, \
    { LOG_EVENT_MSG, LOG_EV_LEN, "EV", "QB", "TimeUS,Id", "s-", "F-", false }, \
    { LOG_ERROR_MSG, LOG_ERR_LEN, "ERR", "QBB", "TimeUS,Subsys,ECode", "s--", "F--", false }, \
    { LOG_DSF_MSG, LOG_DSF_LEN, "DSF", "QIHIIII", "TimeUS,Dp,Blk,Bytes,FMn,FMx,FAv", "s--b---", "F--0---", false }, \
    { LOG_VER_MSG, LOG_VER_LEN, "VER", "QBHBBBBIZHB", "TimeUS,BT,BST,Maj,Min,Pat,FWT,GH,FWS,APJ,BU", "s----------", "F----------", false }, \
    { LOG_FILE_MSG, LOG_FILE_LEN, "FILE", "NIBZ", "FileName,Offset,Length,Data", "----", "----", false }

// The task scheduler's performance record.
#define LOG_SCHEDULER_STRUCTURES \
    { LOG_PERFORMANCE_MSG, LOG_PM_LEN, "PM", "QHHHIIHHIIIIII", "TimeUS,LR,NLon,NLoop,MaxT,Mem,Load,ErrL,IntE,ErrC,SPIC,I2CC,I2CI,Ex", "sz--sb-------s", "F0--F0-------F", false }

// The board monitor's records: a stalled main loop, the previous run's
// state after a watchdog reset, and one thread's stack use.
#define LOG_MONITOR_STRUCTURES \
    { LOG_MON_MSG, LOG_MON_LEN, "MON", "QIbIHHHHHII", "TimeUS,Dly,Tsk,IErr,IErrCnt,IErrLn,MM,MC,SmLn,SPICnt,I2CCnt", "ss---------", "FC---------", false }, \
    { LOG_WDOG_MSG, LOG_WDOG_LEN, "WDOG", "QbIHHHHHHHIBIIn", "TimeUS,Tsk,IE,IEC,IEL,MvMsg,MvCmd,SmLn,FL,FT,FA,FP,ICSR,LR,TN", "s--------------", "F--------------", false }, \
    { LOG_STAK_MSG, LOG_STAK_LEN, "STAK", "QBBHHN", "TimeUS,Id,Pri,Total,Free,Name", "s#-bb-", "F-----", false }
