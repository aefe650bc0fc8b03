#include "vehicle/HK_StandInVehicle.hpp"

#include "core/control/HK_ControlSupport.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "storage/StorageManager.hpp"
// ---- ground-station link
#include "gcs/GCS_LogStructure.hpp"
// ---- end ground-station link

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_StandInVehicle::group2_info[] = {
    {"STAT", offsetof(Group2, stats), {HK_Stats::var_info}, 0, 1, HK_PARAM_GROUP},
    // ---- ground-station link
    {"SYSID_ENFORCE", offsetof(Group2, sysid_enforce), {0.0f}, 0, 2, HK_PARAM_INT8},
    // ---- end ground-station link
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

const LogStructure HK_StandInVehicle::log_structure[] = {
    LOG_CORE_STRUCTURES,
    LOG_COMMON_STRUCTURES,
    LOG_SCHEDULER_STRUCTURES,
    LOG_MONITOR_STRUCTURES,
    // ---- ground-station link
    LOG_GCS_STRUCTURES,
    // ---- end ground-station link
};
const uint8_t HK_StandInVehicle::log_structure_count =
    uint8_t(sizeof(log_structure) / sizeof(log_structure[0]));

bool HK_StandInVehicle::set_mode(uint8_t mode, ModeReason reason)
{
    (void)reason;
    if (mode != 0) {
        notify_no_such_mode(mode);
        return false;
    }
    _mode = mode;
    _mode_reason = uint8_t(reason);
    logger.Write_Mode(_mode, _mode_reason);
    return true;
}

void HK_StandInVehicle::init_halvark()
{
    // The filters' and controllers' clock.
    HK_ControlSupport::set_millis_source(HK_HAL::millis);
    board_config.init();
    stats.init();
    logger.setVehicle_Startup_Writer(
        FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::log_startup_messages, void));
    (void)logger.Init(log_structure, log_structure_count);
    // ---- ground-station link
    // Links 1..4 on the other MAVLink ports (the console's link exists).
    gcs_front.setup_uarts();
    // ---- end ground-station link
}

void HK_StandInVehicle::log_startup_messages()
{
    logger.Write_Mode(_mode, _mode_reason);
}

void HK_StandInVehicle::get_scheduler_tasks(const HK_Scheduler::Task *&tasks, uint8_t &task_count,
                                            uint32_t &log_bit)
{
    tasks = _tasks;
    task_count = uint8_t(sizeof(_tasks) / sizeof(_tasks[0]));
    log_bit = MASK_LOG_PM;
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
    if (_defaults_text != nullptr) {
        HK_Param::load_param_defaults(_defaults_text, _defaults_length, true);
    }
    HK_Param::invalidate_count();
}
