// ChibiOS::SysFileProducers: what the board puts in the "@SYS" files: the
// thread, DMA, memory, serial and timer reports of ChibiOS::Util, the CAN
// interface's statistics, the storage driver's mirror and the flash as the
// chip maps it. The vehicle's task list comes from above, through the
// board services (BoardServices::task_info); the CAN manager's log comes
// from the sink it installs (ChibiOS::CANLogSink).
//
// Built by the board's HAL with the drivers it reads (borrowed, living
// until power-off) and installed in the system back end at start-up.
#pragma once

#include "board_port/BoardServices.hpp"
#include "board_port/CANIface.hpp"
#include "board_port/Scheduler.hpp"
#include "board_port/Util.hpp"
#include "filesystem/HK_Filesystem_Sys.hpp"
#include "hal/Storage.hpp"

namespace ChibiOS {

class SysFileProducers : public HK_Filesystem_Sys::Producers {
public:
    SysFileProducers(Scheduler &scheduler, Util &util, CANIface &can, HK_HAL::Storage &storage)
        : _scheduler(scheduler), _util(util), _can(can), _storage(storage)
    {
    }

    void thread_info(ExpandingString &str) override { _util.thread_info(str); }
    // The board services' task report (nothing from the base's).
    void task_info(ExpandingString &str) override { _scheduler.services().task_info(str); }
    void dma_info(ExpandingString &str) override { _util.dma_info(str); }
    void mem_info(ExpandingString &str) override { _util.mem_info(str); }
    void uart_info(ExpandingString &str) override { _util.uart_info(str); }
    void timer_info(ExpandingString &str) override { _util.timer_info(str); }
    // The CAN text log; false without an installed sink or log buffer.
    bool can_log(ExpandingString &str) override;
    // The interface's statistics; false while the system has installed no
    // CAN interface in hal.can[0].
    bool can0_stats(ExpandingString &str) override;
    // The mirror once the store is open (false before).
    bool storage(const uint8_t *&ptr, uint32_t &size) override;
    const uint8_t *flash() override;

private:
    Scheduler &_scheduler;
    Util &_util;
    CANIface &_can;
    HK_HAL::Storage &_storage;
};

} // namespace ChibiOS
