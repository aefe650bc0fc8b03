#pragma once
// HK_StandInVehicle: the smallest vehicle that lets the real vehicle base
// run until the vehicle object of the control subsystem exists. Its task
// table holds the logger's task and the inertial sensors' (the base's
// common tasks run beside them), it has no modes beyond 0 and starts the
// usage statistics, the binary log (core records, the scheduler's PM, the
// board monitor's and the inertial sensors' records) and the inertial
// sensors as the vehicle's ground start will: "Beginning INS calibration.
// Do not move vehicle", 100 ms of scheduler delay, HK_InertialSensor::init
// at the loop rate, and the front end installed as the loop's sample
// source.
// It owns the parameter registry: its top-level table holds the format
// version (key 0), LOG_BITMASK, and the base's services, the board
// configuration and the logger as groups, under the keys the vehicle will
// use for them, so stored values carry over; load_parameters() checks the
// stored format version (a different or missing one erases storage)
// before loading every stored value. Neighbours it lacks are the no-op defaults of
// HK_VehicleServices.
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
#include "sensors/imu/HK_InertialSensor.hpp"
// ---- battery, RPM and wheel encoders (begin)
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/rpm/HK_RPM.hpp"
#include "sensors/wheelencoder/HK_WheelEncoder.hpp"
#include "sensors/wheelencoder/HK_WheelRateControl.hpp"
#include "vehicle/HK_SensorLinks.hpp"
// ---- battery, RPM and wheel encoders (end)
#include "vehicle/HK_LoggerBoardServices.hpp"
#include "board_port/Semaphore.hpp"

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
    // The logger's 50 Hz task, the scheduler's PM record every 10 s (under
    // LOG_BITMASK bit 3) and the inertial sensors' tasks.
    void get_scheduler_tasks(const HK_Scheduler::Task *&tasks, uint8_t &task_count,
                             uint32_t &log_bit) override;

    // LOG_BITMASK bits.
    static constexpr uint32_t MASK_LOG_PM = 1U << 3;
    static constexpr uint32_t MASK_LOG_IMU = 1U << 7;
    static constexpr uint32_t MASK_LOG_IMU_RAW = 1U << 19;
    // The ground start's first text.
    static constexpr const char *INS_START_TEXT = "Beginning INS calibration. Do not move vehicle";

    HK_Stats &stats = _group2.stats;
    // The board's configuration: drivers, clock and SD card at start-up.
    HK_BoardConfig board_config;
    // LOG_BITMASK: the record groups to log.
    HK_Int32 log_bitmask;
    HK_LoggerBoardServices log_services;
    HK_Logger logger{log_bitmask, log_services};
    // The inertial sensors (group INS_); their back ends lock with
    // semaphores of their own.
    HK_InertialSensor ins;
    // ---- battery, RPM and wheel encoders (begin)
    // LOG_BITMASK bits of their records.
    static constexpr uint32_t MASK_LOG_CURRENT = 1U << 9;   // BAT, BCL
    static constexpr uint32_t MASK_LOG_WHEELENC = 1U << 14; // WENC
    // The battery monitors' action priorities (most important first).
    static const int8_t battery_failsafe_priorities[];
    // The battery monitors (group BATT), the RPM sensors (RPM) and the
    // links of both to the ESC telemetry and outputs.
    HK_SensorLinks sensor_links;
    HK_BattMonitor battery{MASK_LOG_CURRENT,
                           FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::handle_battery_failsafe, void,
                                               const char *, const int8_t),
                           battery_failsafe_priorities};
    HK_RPM rpm_sensor;
    // The last battery failsafe handed to the vehicle: its level name
    // ("low", "critical"), action and how many were handed over.
    const char *last_battery_failsafe = nullptr;
    int8_t last_battery_failsafe_action = 0;
    uint32_t battery_failsafe_count = 0;
    HK_WheelEncoder &wheel_encoder = _group2.wheel_encoder;
    HK_WheelRateControl &wheel_rate_control = _group2.wheel_rate_control;
    // ---- battery, RPM and wheel encoders (end)
    // The stand-in's message table: the core's records, the scheduler's
    // and the board monitor's.
    static const LogStructure log_structure[];
    static const uint8_t log_structure_count;
    // FORMAT_VERSION: the layout of the stored parameters; a store holding
    // another value is erased at start-up.
    HK_Int16 format_version;
    static constexpr int16_t PARAM_FORMAT_VERSION = 16;

protected:
    // Starts the board (drivers, clock, SD card), the statistics and the
    // binary log.
    void init_halvark() override;
    // Start-up, main thread: makes the parameter area the HAL's store when
    // none is set, checks the format version (erasing every storage area
    // and saving the current version when it differs or is missing), makes
    // the current version its default and loads every stored value.
    void load_parameters() override;
    // The inertial sensors' part of the ground start (see the class
    // comment). A board without the sensor chips cannot run it: it stops
    // at the missing driver.
    virtual void startup_ins_ground();

private:
    // The second parameter block, as the vehicle will have it: the usage
    // statistics are its element 1.
    struct Group2 {
        HK_Stats stats;
        // ---- battery, RPM and wheel encoders (begin)
        HK_WheelEncoder wheel_encoder;                                // element 9, WENC
        HK_WheelRateControl wheel_rate_control{wheel_encoder};        // element 27, WRC
        // ---- battery, RPM and wheel encoders (end)
    };
    static const HK_Param::GroupInfo group2_info[];

    // The start of each log: the mode and why it was entered.
    void log_startup_messages();
    // Tasks: publish the inertial samples (IMU records under bit 7), and
    // the 10 Hz VIBE records under bit 7.
    void ahrs_update();
    void update_logging2();
    // ---- battery, RPM and wheel encoders (begin)
    // The battery monitors' failsafe: recorded only (the vehicle's
    // failsafe actions are not built yet).
    void handle_battery_failsafe(const char *type_str, const int8_t action);
    // 50 Hz: the wheel encoders, and WENC under bit 14.
    void update_wheel_encoder();
    // Starts the battery monitors, then the RPM sensors and the encoders.
    void init_battery_rpm_wheels();
    // ---- battery, RPM and wheel encoders (end)

    static constexpr uint8_t NUM_TOP_PARAMS = 11; // 9, + BATT and RPM
    // Top-level keys; stored records carry them, so they never change.
    static constexpr uint16_t KEY_FORMAT_VERSION = 0;
    static constexpr uint16_t KEY_SCHEDULER = 14;
    static constexpr uint16_t KEY_RPM = 98;      // battery, RPM and wheel encoders
    static constexpr uint16_t KEY_BATTERY = 145; // battery, RPM and wheel encoders
    static constexpr uint16_t KEY_BOARD_CONFIG = 16;
    static constexpr uint16_t KEY_LOG_BITMASK = 40;
    static constexpr uint16_t KEY_SERIAL = 121;
    static constexpr uint16_t KEY_GROUP2 = 136;
    static constexpr uint16_t KEY_INS = 242;
    static constexpr uint16_t KEY_LOGGER = 253;
    static constexpr uint16_t KEY_VEHICLE_BASE = 257;

    uint8_t _mode = 0;
    uint8_t _mode_reason = 0;
    const char *_defaults_text = nullptr;
    int32_t _defaults_length = 0;
    Group2 _group2;
    ChibiOS::Semaphore _ins_semaphores[HK_InertialSensor::MAX_BACKENDS];
    HK_Scheduler::Task _tasks[8] = {
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::ahrs_update, void), "ahrs_update", 400, 400, 6},
        // ---- battery, RPM and wheel encoders (begin); rows by priority
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::update_wheel_encoder, void), "update_wheel_encoder", 50, 200, 36},
        // ---- battery, RPM and wheel encoders (end)
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::update_logging2, void), "update_logging2", 10, 200, 48},
        // ---- battery, RPM and wheel encoders (begin)
        {FUNCTOR_BIND(&battery, &HK_BattMonitor::read, void), "read", 10, 300, 63},
        {FUNCTOR_BIND(&rpm_sensor, &HK_RPM::update, void), "update", 10, 100, 72},
        // ---- battery, RPM and wheel encoders (end)
        {FUNCTOR_BIND(&logger, &HK_Logger::periodic_tasks, void), "periodic_tasks", 50, 300, 108},
        {FUNCTOR_BIND(&ins, &HK_InertialSensor::periodic, void), "periodic", 400, 200, 111},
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
        {"INS_", &ins, {HK_InertialSensor::var_info}, 0, KEY_INS, HK_PARAM_GROUP},
        // ---- battery, RPM and wheel encoders (begin)
        {"BATT", &battery, {HK_BattMonitor::var_info}, 0, KEY_BATTERY, HK_PARAM_GROUP},
        {"RPM", &rpm_sensor, {HK_RPM::var_info}, 0, KEY_RPM, HK_PARAM_GROUP},
        // ---- battery, RPM and wheel encoders (end)
        {"", &_group2, {group2_info}, 0, KEY_GROUP2, HK_PARAM_GROUP},
        {"", static_cast<HK_Vehicle *>(this), {HK_Vehicle::var_info}, 0, KEY_VEHICLE_BASE,
         HK_PARAM_GROUP},
        {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    // The registry; built after the table it reads.
    HK_Param _params{_var_info};
};
