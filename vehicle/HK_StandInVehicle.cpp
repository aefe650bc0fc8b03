#include "vehicle/HK_StandInVehicle.hpp"

#include "core/control/HK_ControlSupport.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "sensors/imu/LogStructure_INS.hpp"
// ---- battery, RPM and wheel encoders (begin)
#include "sensors/battery/LogStructure_Battery.hpp"
#include "sensors/rpm/LogStructure_RPM.hpp"
#include "sensors/wheelencoder/LogStructure_WheelEncoder.hpp"
// ---- battery, RPM and wheel encoders (end)
#include "storage/StorageManager.hpp"

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_StandInVehicle::group2_info[] = {
    {"STAT", offsetof(Group2, stats), {HK_Stats::var_info}, 0, 1, HK_PARAM_GROUP},
    // ---- battery, RPM and wheel encoders (begin)
    {"WENC", offsetof(Group2, wheel_encoder), {HK_WheelEncoder::var_info}, HK_Param::FLAG_NESTED_OFFSET, 9, HK_PARAM_GROUP},
    {"WRC", offsetof(Group2, wheel_rate_control), {HK_WheelRateControl::var_info}, HK_Param::FLAG_NESTED_OFFSET, 27, HK_PARAM_GROUP},
    // ---- battery, RPM and wheel encoders (end)
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

const LogStructure HK_StandInVehicle::log_structure[] = {
    LOG_CORE_STRUCTURES,
    LOG_COMMON_STRUCTURES,
    LOG_SCHEDULER_STRUCTURES,
    LOG_MONITOR_STRUCTURES,
    LOG_INS_STRUCTURES,
    // ---- battery, RPM and wheel encoders (begin)
    LOG_BATTERY_STRUCTURES,
    LOG_RPM_STRUCTURE,
    LOG_WHEELENCODER_STRUCTURE,
    // ---- battery, RPM and wheel encoders (end)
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
    ins.set_log_raw_bit(MASK_LOG_IMU_RAW);
    init_battery_rpm_wheels(); // battery, RPM and wheel encoders
    startup_ins_ground();
}

// ---- battery, RPM and wheel encoders (begin)
const int8_t HK_StandInVehicle::battery_failsafe_priorities[] = {5, 2, 1, 4, 3, 0, -1};

void HK_StandInVehicle::init_battery_rpm_wheels()
{
    battery.set_neighbours(&sensor_links);
    battery.init();
    rpm_sensor.set_neighbours(&sensor_links);
    rpm_sensor.init();
    wheel_encoder.init();
}

void HK_StandInVehicle::handle_battery_failsafe(const char *type_str, const int8_t action)
{
    last_battery_failsafe = type_str;
    last_battery_failsafe_action = action;
    battery_failsafe_count++;
}

void HK_StandInVehicle::update_wheel_encoder()
{
    wheel_encoder.update();
    if (logger.should_log(MASK_LOG_WHEELENC)) {
        wheel_encoder.Log_Write();
    }
}
// ---- battery, RPM and wheel encoders (end)

void HK_StandInVehicle::startup_ins_ground()
{
    HK_HAL::Semaphore *sems[HK_InertialSensor::MAX_BACKENDS];
    for (uint8_t i = 0; i < HK_InertialSensor::MAX_BACKENDS; i++) {
        sems[i] = &_ins_semaphores[i];
    }
    ins.set_backend_semaphores(sems);
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "%s", INS_START_TEXT);
    // The delay callback keeps the links serviced meanwhile.
    hal.scheduler->delay(100);
    ins.init(scheduler.loop_rate_hz());
    scheduler.set_sample_source(&ins);
}

void HK_StandInVehicle::ahrs_update()
{
    ins.update();
    if (logger.should_log(MASK_LOG_IMU)) {
        ins.Write_IMU();
    }
}

void HK_StandInVehicle::update_logging2()
{
    if (logger.should_log(MASK_LOG_IMU)) {
        ins.Write_Vibration();
    }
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
