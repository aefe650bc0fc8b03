#include "vehicle/HK_StandInVehicle.hpp"

bool HK_StandInVehicle::set_mode(uint8_t mode, ModeReason reason)
{
    (void)reason;
    if (mode != 0) {
        notify_no_such_mode(mode);
        return false;
    }
    _mode = mode;
    return true;
}

void HK_StandInVehicle::get_scheduler_tasks(const HK_Scheduler::Task *&tasks, uint8_t &task_count,
                                            uint32_t &log_bit)
{
    tasks = nullptr;
    task_count = 0;
    log_bit = 0xFFFFFFFFU;
}
