#pragma once
// The board monitor's log records, packed from what the board hands its
// services: MON when the main loop stalls, WDOG with the previous run's
// state after a watchdog reset, STAK with one thread's stack use (fixed
// records of the message table), and DLCK when a mutex was taken from its
// owner (described on first use).
// Each is written as a critical block.
//
// Context: the board's monitor thread; STAK the logger's I/O thread.

#include "board_port/BoardServices.hpp"

class HK_Logger;

namespace hk_board_log {
void write_mon(HK_Logger &logger, const ChibiOS::BoardServices::MonRecord &rec);
void write_wdog(HK_Logger &logger, const ChibiOS::BoardServices::WdogRecord &rec);
void write_dlck(HK_Logger &logger, const ChibiOS::BoardServices::DlckRecord &rec);
void write_stak(HK_Logger &logger, const ChibiOS::BoardServices::StakRecord &rec);
} // namespace hk_board_log
