#include "vehicle/HK_StandInVehicle.hpp"

#include "hal/HK_HAL.hpp"
#include "storage/StorageManager.hpp"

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

void HK_StandInVehicle::load_parameters()
{
    if (StorageManager::store() == nullptr) {
        StorageManager::set_store(hal.storage, hal.console);
    }
    if (!format_version.load() || format_version.get() != PARAM_FORMAT_VERSION) {
        if (hal.console != nullptr) {
            hal.console->printf("Firmware change: erasing EEPROM...\n");
        }
        StorageManager::erase();
        HK_Param::erase_all();
        // Queued for the io thread, forced: the version becomes this
        // parameter's default below, and a value at its default is not
        // stored otherwise. Queued, not written here, so start-up does not
        // wait while the erased store reaches flash.
        format_version.set(PARAM_FORMAT_VERSION);
        format_version.save(true);
        if (hal.console != nullptr) {
            hal.console->printf("done.\n");
        }
    }
    format_version.set_default(PARAM_FORMAT_VERSION);
    if (!HK_Param::load_all() && hal.console != nullptr) {
        hal.console->printf("Parameter list has no end marker\n");
    }
    HK_Param::invalidate_count();
}
