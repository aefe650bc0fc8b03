#pragma once
// HK_StandInVehicle: the smallest vehicle that lets the real vehicle base
// run until the vehicle object of the control subsystem exists. Its task
// table holds the logger's task (the base's common tasks run beside it),
// it has no modes beyond 0 and starts the usage statistics and the binary
// log (core records, the scheduler's PM and the board monitor's records).
// It owns the parameter registry: its top-level table holds the format
// version (key 0), LOG_BITMASK, and the base's services, the board
// configuration and the logger as groups, under the keys the vehicle will
// use for them, so stored values carry over; load_parameters() checks the
// stored format version (a different or missing one erases storage)
// before loading every stored value. Neighbours it lacks are the no-op defaults of
// HK_VehicleServices; the loop is paced by the base's HK_LoopPacer until an
// inertial sensor installs itself as the scheduler's sample source.
//
// The control subsystem's vehicle object replaces this class; nothing in
// the base refers to it.

#include "core/mainloop/HK_BoardConfig.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_Stats.hpp"
#include "core/mainloop/HK_Vehicle.hpp"
#include "core/mainloop/HK_VehicleServices.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "vehicle/HK_LoggerBoardServices.hpp"
// ---- ground-station link
#include "vehicle/GCS_StandIn.hpp"
// ---- end ground-station link

class HK_StandInVehicle : public HK_Vehicle
{
public:
    // services: the neighbours (borrowed); scheduler_sem as for HK_Vehicle.
    explicit HK_StandInVehicle(HK_VehicleServices &services,
                               HK_HAL::Semaphore *scheduler_sem = nullptr)
        : HK_Vehicle(services, scheduler_sem)
    {
        HK_Param::setup_object_defaults(&_group2, group2_info);
    }

    // Parameter defaults as "NAME VALUE" lines (borrowed, kept for the
    // run), applied after the stored values load: a stored value wins.
    void set_param_defaults(const char *text, int32_t length)
    {
        _defaults_text = text;
        _defaults_length = length;
    }

    bool set_mode(uint8_t mode, ModeReason reason) override;
    uint8_t get_mode() const override { return _mode; }
    // The logger's 50 Hz task and the scheduler's PM record every 10 s
    // (under LOG_BITMASK bit 3).
    void get_scheduler_tasks(const HK_Scheduler::Task *&tasks, uint8_t &task_count,
                             uint32_t &log_bit) override;

    // LOG_BITMASK bits.
    static constexpr uint32_t MASK_LOG_PM = 1U << 3;

    HK_Stats &stats = _group2.stats;
    // The board's configuration: drivers, clock and SD card at start-up.
    HK_BoardConfig board_config;
    // LOG_BITMASK: the record groups to log.
    HK_Int32 log_bitmask;
    HK_LoggerBoardServices log_services;
    HK_Logger logger{log_bitmask, log_services};
    // The stand-in's message table: the core's records, the scheduler's
    // and the board monitor's.
    static const LogStructure log_structure[];
    static const uint8_t log_structure_count;
    // FORMAT_VERSION: the layout of the stored parameters; a store holding
    // another value is erased at start-up.
    HK_Int16 format_version;
    static constexpr int16_t PARAM_FORMAT_VERSION = 16;
    // ---- ground-station link
    // The ground-station front end: links on the MAVLink ports, status
    // texts, the parameter protocol. Component id 1 of SYSID_THISMAV.
    GCS_StandIn gcs_front{_group2.sysid_enforce};
    // ---- end ground-station link

protected:
    // Starts the board (drivers, clock, SD card), the statistics and the
    // binary log.
    void init_halvark() override;
    // Start-up, main thread: makes the parameter area the HAL's store when
    // none is set, checks the format version (erasing every storage area
    // and saving the current version when it differs or is missing), makes
    // the current version its default and loads every stored value.
    void load_parameters() override;

private:
    // The second parameter block, as the vehicle will have it: the usage
    // statistics are its element 1.
    struct Group2 {
        HK_Stats stats;
        // ---- ground-station link
        // SYSID_ENFORCE: 1 = only frames of this system and the ground
        // station are handled (radio reports excepted); default 0.
        HK_Int8 sysid_enforce;
        // ---- end ground-station link
    };
    static const HK_Param::GroupInfo group2_info[];

    // The start of each log: the mode and why it was entered.
    void log_startup_messages();

    // ---- ground-station link
    static constexpr uint8_t NUM_GCS_TOP_PARAMS = 9;
    // ---- end ground-station link
    static constexpr uint8_t NUM_TOP_PARAMS = 8 + NUM_GCS_TOP_PARAMS;
    // Top-level keys; stored records carry them, so they never change.
    static constexpr uint16_t KEY_FORMAT_VERSION = 0;
    static constexpr uint16_t KEY_SCHEDULER = 14;
    static constexpr uint16_t KEY_BOARD_CONFIG = 16;
    static constexpr uint16_t KEY_LOG_BITMASK = 40;
    static constexpr uint16_t KEY_SERIAL = 121;
    static constexpr uint16_t KEY_GROUP2 = 136;
    static constexpr uint16_t KEY_LOGGER = 253;
    static constexpr uint16_t KEY_VEHICLE_BASE = 257;
    // ---- ground-station link
    static constexpr uint16_t KEY_SR0 = 110;
    static constexpr uint16_t KEY_SR1 = 111;
    static constexpr uint16_t KEY_SYSID_THISMAV = 112;
    static constexpr uint16_t KEY_SYSID_MYGCS = 113;
    static constexpr uint16_t KEY_TELEM_DELAY = 116;
    static constexpr uint16_t KEY_SR2 = 118;
    static constexpr uint16_t KEY_SR3 = 123;
    static constexpr uint16_t KEY_GCS_PID_MASK = 124;
    static constexpr uint16_t KEY_SR4 = 125;
    // ---- end ground-station link

    uint8_t _mode = 0;
    uint8_t _mode_reason = 0;
    const char *_defaults_text = nullptr;
    int32_t _defaults_length = 0;
    Group2 _group2;
    HK_Scheduler::Task _tasks[4] = {
        // ---- ground-station link
        {FUNCTOR_BIND(static_cast<GCS *>(&gcs_front), &GCS::update_receive, void), "update_receive", 400, 500, 97},
        {FUNCTOR_BIND(static_cast<GCS *>(&gcs_front), &GCS::update_send, void), "update_send", 400, 1000, 100},
        // ---- end ground-station link
        {FUNCTOR_BIND(&logger, &HK_Logger::periodic_tasks, void), "periodic_tasks", 50, 300, 108},
        {FUNCTOR_BIND(&scheduler, &HK_Scheduler::update_logging, void), "update_logging", 0.1f, 200,
         114},
    };
    const HK_Param::Info _var_info[NUM_TOP_PARAMS + 1] = {
        {"FORMAT_VERSION", &format_version, {0.0f}, 0, KEY_FORMAT_VERSION, HK_PARAM_INT16},
        {"LOG_BITMASK", &log_bitmask, {65535.0f}, 0, KEY_LOG_BITMASK, HK_PARAM_INT32},
        {"SCHED_", &scheduler, {HK_Scheduler::var_info}, 0, KEY_SCHEDULER, HK_PARAM_GROUP},
        {"SERIAL", &serial_manager, {HK_SerialManager::var_info}, 0, KEY_SERIAL, HK_PARAM_GROUP},
        {"BRD_", &board_config, {HK_BoardConfig::var_info}, 0, KEY_BOARD_CONFIG, HK_PARAM_GROUP},
        {"LOG", &logger.params(), {HK_Logger::var_info}, 0, KEY_LOGGER, HK_PARAM_GROUP},
        {"", &_group2, {group2_info}, 0, KEY_GROUP2, HK_PARAM_GROUP},
        {"", static_cast<HK_Vehicle *>(this), {HK_Vehicle::var_info}, 0, KEY_VEHICLE_BASE,
         HK_PARAM_GROUP},
        // ---- ground-station link
        {"SYSID_THISMAV", &gcs_front.sysid_this_mav_param, {1.0f}, 0, KEY_SYSID_THISMAV, HK_PARAM_INT16},
        {"SYSID_MYGCS", &gcs_front.sysid_my_gcs_param, {255.0f}, 0, KEY_SYSID_MYGCS, HK_PARAM_INT16},
        {"TELEM_DELAY", &gcs_front.telem_delay_param, {0.0f}, 0, KEY_TELEM_DELAY, HK_PARAM_INT8},
        {"GCS_PID_MASK", &gcs_front.gcs_pid_mask_param, {0.0f}, 0, KEY_GCS_PID_MASK, HK_PARAM_INT16},
        {"SR0_", &gcs_front.chan_parameters[0], {GCS_MAVLINK_Parameters::var_info}, 0, KEY_SR0, HK_PARAM_GROUP},
        {"SR1_", &gcs_front.chan_parameters[1], {GCS_MAVLINK_Parameters::var_info}, 0, KEY_SR1, HK_PARAM_GROUP},
        {"SR2_", &gcs_front.chan_parameters[2], {GCS_MAVLINK_Parameters::var_info}, 0, KEY_SR2, HK_PARAM_GROUP},
        {"SR3_", &gcs_front.chan_parameters[3], {GCS_MAVLINK_Parameters::var_info}, 0, KEY_SR3, HK_PARAM_GROUP},
        {"SR4_", &gcs_front.chan_parameters[4], {GCS_MAVLINK_Parameters::var_info}, 0, KEY_SR4, HK_PARAM_GROUP},
        // ---- end ground-station link
        {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    // The registry; built after the table it reads.
    HK_Param _params{_var_info};
};
