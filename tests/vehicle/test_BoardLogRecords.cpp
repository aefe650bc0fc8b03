// The board monitor's records in the vehicle's log: MON, WDOG and
// STAK as described by its table, DLCK described on first use; the reader of
// tools/ decodes each with the values the board handed over.

#include "tests/core/logger/LoggerFakes.hpp"
#include "vehicle/HK_BoardLogRecords.hpp"
#include "vehicle/Trakon.hpp"

#include <cstring>

namespace {

class BoardLogRecords : public LoggerFixture {
protected:
    // The CSV row of the only record of name.
    std::string row_of(const char *name)
    {
        std::string out;
        EXPECT_EQ(reader("/HKV/LOGS/00000001.BIN", std::string("--csv ") + name, out), 0) << out;
        // The header line, then the row (a cut record at the log's tail
        // may add a warning line after it).
        const size_t nl = out.find('\n');
        const size_t end = nl == std::string::npos ? nl : out.find('\n', nl + 1);
        return end == std::string::npos ? "" : out.substr(nl + 1, end - nl);
    }
};

TEST_F(BoardLogRecords, MonitorRecordsCarryTheBoardsValues)
{
    sv.mission_items = -1; // the stand-in keeps no mission
    start(1, 16, Trakon::log_structure, Trakon::log_structure_count);
    run_until_logging();

    ChibiOS::BoardServices::MonRecord mon{};
    mon.time_us = 5000000;
    mon.loop_delay_ms = 612;
    mon.scheduler_task = -3;
    mon.internal_errors = 0x8000;
    mon.internal_error_count = 2;
    mon.internal_error_line = 321;
    mon.mavlink_msg = 76;
    mon.mavlink_cmd = 400;
    mon.semaphore_line = 77;
    mon.spi_count = 123456;
    mon.i2c_count = 654321;
    hk_board_log::write_mon(*logger, mon);

    ChibiOS::BoardServices::WdogRecord wdog{};
    wdog.time_us = 6000000;
    wdog.scheduler_task = 12;
    wdog.internal_errors = 0x11;
    wdog.internal_error_count = 3;
    wdog.internal_error_line = 99;
    wdog.mavlink_msg = 0;
    wdog.mavlink_cmd = 511;
    wdog.semaphore_line = 8;
    wdog.fault_line = 1234;
    wdog.fault_type = 42;
    wdog.fault_addr = 0x20001234;
    wdog.fault_thd_prio = 181;
    wdog.fault_icsr = 0x803;
    wdog.fault_lr = 0x08004321;
    memcpy(wdog.thread_name4, "main", 4);
    hk_board_log::write_wdog(*logger, wdog);

    ChibiOS::BoardServices::DlckRecord dlck{};
    dlck.time_us = 7000000;
    dlck.semaphore_line = 55;
    strcpy(dlck.owner_name, "log_io_thread_16");
    dlck.mutex_address = 0x2000ABCD;
    hk_board_log::write_dlck(*logger, dlck);

    ChibiOS::BoardServices::StakRecord stak{};
    stak.time_us = 8000000;
    stak.index = 255;
    stak.priority = 255;
    stak.total = 1536;
    stak.free = 1100;
    memcpy(stak.name, "ISR", 3);
    hk_board_log::write_stak(*logger, stak);
    flush();

    std::string out;
    ASSERT_EQ(reader("/HKV/LOGS/00000001.BIN", "--check", out), 0) << out;
    EXPECT_EQ(row_of("MON"), "5000000,612,-3,32768,2,321,76,400,77,123456,654321\n");
    EXPECT_EQ(row_of("WDOG"),
              "6000000,12,17,3,99,0,511,8,1234,42,536875572,181,2051,134234913,main\n");
    EXPECT_EQ(row_of("DLCK"), "7000000,55,log_io_thread_16,536914893\n");
    EXPECT_EQ(row_of("STAK"), "8000000,255,255,1536,1100,ISR\n");
}

} // namespace
