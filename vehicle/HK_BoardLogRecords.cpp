/*
 * Turns the board monitor's records into log blocks. MON, WDOG and STAK share one path: a header
 * is put before the board's struct and the whole is written as raw bytes. DLCK has no such struct
 * layout and goes through the logger's self-describing call.
 */
#include "vehicle/HK_BoardLogRecords.hpp"

#include "core/logger/HK_Logger.hpp"

namespace {
// A fixed record: the header, then the board's record as its payload.
template <typename Payload, uint8_t Id, uint8_t Length> struct __attribute__((packed)) Record {
    // The struct's bytes are the log record, so a field added to a board record without a new
    // table length stops the build here instead of shifting what a log reader sees.
    static_assert(LOG_HEADER_LEN + sizeof(Payload) == Length, "payload matches its table entry");
    uint8_t head[LOG_HEADER_LEN] = {HEAD_BYTE1, HEAD_BYTE2, Id};
    Payload payload;
};

template <typename R, typename Payload> void write_fixed(HK_Logger &logger, const Payload &payload)
{
    R rec;
    // The three header bytes are already set by the member initialisers.
    rec.payload = payload;
    (void)logger.WriteCriticalBlock(&rec, sizeof(rec));
}
} // namespace

void hk_board_log::write_mon(HK_Logger &logger, const ChibiOS::BoardServices::MonRecord &rec)
{
    write_fixed<Record<ChibiOS::BoardServices::MonRecord, LOG_MON_MSG, LOG_MON_LEN>>(logger, rec);
}

void hk_board_log::write_wdog(HK_Logger &logger, const ChibiOS::BoardServices::WdogRecord &rec)
{
    write_fixed<Record<ChibiOS::BoardServices::WdogRecord, LOG_WDOG_MSG, LOG_WDOG_LEN>>(logger,
                                                                                        rec);
}

void hk_board_log::write_stak(HK_Logger &logger, const ChibiOS::BoardServices::StakRecord &rec)
{
    write_fixed<Record<ChibiOS::BoardServices::StakRecord, LOG_STAK_MSG, LOG_STAK_LEN>>(logger,
                                                                                        rec);
}

void hk_board_log::write_dlck(HK_Logger &logger, const ChibiOS::BoardServices::DlckRecord &rec)
{
    logger.WriteCritical("DLCK", "TimeUS,SemLine,ThdName,MtxP", "QHNI", rec.time_us,
                         int(rec.semaphore_line), rec.owner_name, uint32_t(rec.mutex_address));
}
