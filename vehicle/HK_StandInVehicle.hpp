#pragma once
// HK_StandInVehicle: the smallest vehicle that lets the real vehicle base
// run until the vehicle object of the control subsystem exists. Its task
// table holds the logger's task, the inertial sensors' and its outputs'
// (HK_StandInOutputs: outputs at rest, relay events, RCOU records; the
// base's common tasks run beside them), it has no modes beyond 0 and starts
// the usage statistics, the binary log (core records, the scheduler's PM,
// the board monitor's and the inertial sensors' records) and the inertial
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
#include "core/mainloop/HK_SampleSource.hpp"
#include "core/mainloop/HK_Stats.hpp"
#include "core/mainloop/HK_Vehicle.hpp"
#include "core/mainloop/HK_VehicleServices.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"
// --- barometers ---
#include "sensors/baro/HK_Baro.hpp"
// --- end barometers ---
// ---- compass (begin)
#include "sensors/compass/HK_Compass.hpp"
#include "vehicle/HK_CompassLinks.hpp"
// ---- compass (end)
// ---- attitude estimation
#include "estimation/ahrs/HK_AHRS.hpp"
#include "estimation/ahrs/HK_AHRS_FrontEnds.hpp"
// ---- end attitude estimation
// ---- battery, RPM and wheel encoders (begin)
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/rpm/HK_RPM.hpp"
#include "sensors/wheelencoder/HK_WheelEncoder.hpp"
#include "sensors/wheelencoder/HK_WheelRateControl.hpp"
#include "vehicle/HK_SensorLinks.hpp"
// ---- battery, RPM and wheel encoders (end)
#include "vehicle/HK_LoggerBoardServices.hpp"
#include "board_port/Semaphore.hpp"
// RC input hosting
#include "io/rc/RCMapper.hpp"
#include "io/rc/RC_AuxTargets.hpp"
#include "vehicle/HK_StandInRCChannels.hpp"
#include "vehicle/HK_RCPassthroughSource.hpp"
#include "vehicle/HK_StandInOutputs.hpp"
// ---- GPS (begin)
#include "sensors/gps/HK_GPS.hpp"
// ---- GPS (end)
// ---- ground-station link
#include "vehicle/GCS_StandIn.hpp"
// ---- end ground-station link
// ---- notification
#include "io/notify/HK_Notify.hpp"
#include "io/notify/NotifyBoardHAL.hpp"
#include "io/button/ButtonBoardHAL.hpp"
#include "io/button/HK_Button.hpp"
#include "io/rssi/HK_RSSI.hpp"
#include "io/rssi/RSSISourcesHAL.hpp"
#include "io/vtx/HK_VideoTX.hpp"
// ---- end notification

class HK_StandInVehicle : public HK_Vehicle {
public:
    // services: the neighbours (borrowed); scheduler_sem as for HK_Vehicle.
    explicit HK_StandInVehicle(HK_VehicleServices &services,
                               HK_HAL::Semaphore *scheduler_sem = nullptr);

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
    // --- barometers ---
    static constexpr uint32_t MASK_LOG_BARO = 1U << 7;
    // --- end barometers ---
    // ---- compass (begin)
    static constexpr uint32_t MASK_LOG_COMPASS = 1U << 11; // MAG
    // ---- compass (end)
    // ---- attitude estimation
    static constexpr uint32_t MASK_LOG_ATTITUDE_FAST = 1U << 0;        // ATT, AHR2, POS, estimator
    static constexpr uint32_t MASK_LOG_VIDEO_STABILISATION = 1U << 20; // VSTB
    // ---- end attitude estimation
    // The ground start's first text.
    static constexpr const char *INS_START_TEXT = "Beginning INS calibration. Do not move vehicle";

    // For a board that carries no sensor chips (the emulated board): the
    // inertial sensors' ground start and the barometers are skipped, and
    // the main loop is paced by its period instead of by samples. Before
    // setup().
    void set_sensor_chips_absent() { _sensor_chips_absent = true; }
    static constexpr uint32_t MASK_LOG_RC = 1U << 14;

    // --- outputs ---
    // Output channels, relays and their events, ESC telemetry, the mixer.
    HK_StandInOutputs outputs;
    // FRAME_CLASS (1 rover, 2 boat, 3 balance bot) and FRAME_TYPE (0 none,
    // 1..3 omni frames) of the second block.
    int8_t frame_class() const { return _group2.frame_class; }
    int8_t frame_type() const { return _group2.frame_type; }
    // --- end outputs ---

    HK_Stats &stats = _group2.stats;
    // RC input: the sixteen channels (the "RC" group) and the channel map.
    HK_StandInRCChannels &rc_channels = _group2.rc_channels;
    RCMapper rcmap;
    // The board's configuration: drivers, clock and SD card at start-up.
    HK_BoardConfig board_config;
    // LOG_BITMASK: the record groups to log.
    HK_Int32 log_bitmask;
    HK_LoggerBoardServices log_services;
    HK_Logger logger{log_bitmask, log_services};
    // The inertial sensors (group INS_); their back ends lock with
    // semaphores of their own.
    HK_InertialSensor ins;
    // --- barometers ---
    // The barometers (group BARO); started before the log, calibrated at
    // the ground start.
    HK_Baro baro;
    // --- end barometers ---
    // ---- compass (begin)
    // The compasses (group COMPASS_), started after the log; their
    // neighbours are the armed state and battery 0's current.
    Compass compass;
    HK_CompassLinks compass_links{battery};
    // ---- compass (end)
    // ---- attitude estimation
    // The AHRS (group AHRS_, the EKF's group EK3_) over the front ends.
    HK_AHRS_FrontEnds ahrs_sensors{ins, baro};
    HK_AHRS ahrs{ahrs_sensors};
    // Whether the AHRS gave a location at the last update.
    bool position_ok = false;
    // ---- end attitude estimation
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
    // ---- GPS (begin)
    // The GPS receivers (group GPS), started after the barometers; GPS and
    // GPA records under LOG_BITMASK bit 2 (mask 4).
    static constexpr uint32_t MASK_LOG_GPS = 1U << 2;
    HK_GPS gps;
    // ---- GPS (end)
    // ---- ground-station link
    // The ground-station front end: links on the MAVLink ports, status
    // texts, the parameter protocol. Component id 1 of SYSID_THISMAV.
    GCS_StandIn gcs_front{_group2.sysid_enforce};
    // ---- end ground-station link
    // ---- notification
    // LEDs, buzzer and tone alarm (group NTF_), started after the
    // statistics; updated by the base's 50 Hz notify task.
    NotifyBoardHAL notify_board;
    HK_Notify notify{notify_board};
    // The video transmitter's settings (VTX_, element 4 of the base).
    HK_VideoTX vtx;
    // Signal strength (RSSI_), started after the batteries and RPM; RSSI
    // records at 10 Hz under bit 14 while RSSI_TYPE is set.
    RSSISourcesHAL rssi_sources;
    HK_RSSI rssi{rssi_sources};
    // Buttons (BTN_), updated at 5 Hz.
    ButtonBoardHAL button_board;
    HK_Button button{button_board};
    // ---- end notification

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
    // --- barometers ---
    // Finds the barometers (before the log starts, so their device ids are
    // in its parameter dump). A board without the chips cannot run it: it
    // stops at the missing driver.
    virtual void init_baro();
    // The barometers' part of the start-up after the log: log bit,
    // calibration.
    virtual void startup_baro_ground();
    // --- end barometers ---
    // ---- compass (begin)
    // Finds the compasses (after the log starts). Nothing on a board
    // without the sensor chips.
    virtual void init_compass();
    // ---- compass (end)

private:
    // The second parameter block, as the vehicle will have it: the usage
    // statistics are its element 1.
    struct Group2 {
        HK_Stats stats;
        HK_StandInRCChannels rc_channels;
        // --- outputs ---
        SRV_Channels *srv = nullptr;            // SERVO, element 3
        HK_MotorsUGV::Params *motors = nullptr; // MOT_, element 8
        int8_t frame_class = 1;                 // FRAME_CLASS, element 16
        int8_t frame_type = 0;                  // FRAME_TYPE, element 24
        // --- end outputs ---
        // ---- ground-station link
        // SYSID_ENFORCE: 1 = only frames of this system and the ground
        // station are handled (radio reports excepted); default 0.
        HK_Int8 sysid_enforce;
        // ---- end ground-station link
        // ---- battery, RPM and wheel encoders (begin)
        HK_WheelEncoder wheel_encoder;                         // element 9, WENC
        HK_WheelRateControl wheel_rate_control{wheel_encoder}; // element 27, WRC
        // ---- battery, RPM and wheel encoders (end)
    };
    static const HK_Param::GroupInfo group2_info[];

    // The start of each log: the mode and why it was entered.
    void log_startup_messages();
    // Tasks: publish the inertial samples (IMU records under bit 7), and
    // the 10 Hz VIBE records under bit 7.
    void ahrs_update();
    void update_logging2();
    // ---- attitude estimation
    // 1 Hz: home follows the location while disarmed (unless locked), and
    // the likely-flying flag follows the armed state.
    void update_home();
    // The location as home, once the AHRS has inertial navigation.
    bool set_home_to_current_location(bool lock);
    // The AHRS's notification flags and home messages: the flags of
    // HK_Notify, HOME_POSITION and GPS_GLOBAL_ORIGIN queued on every link.
    struct AhrsServices : HK_AHRS_Services {
        GCS *gcs = nullptr;
        void notify_gps_fusion(bool on) override { HK_Notify::flags.gps_fusion = on; }
        void notify_gps_glitching(bool on) override { HK_Notify::flags.gps_glitching = on; }
        void notify_have_pos_abs(bool on) override { HK_Notify::flags.have_pos_abs = on; }
        void send_home_and_origin() override;
    };
    AhrsServices _ahrs_services;
    // ---- end attitude estimation
    // ---- compass (begin)
    // Tasks: the 10 Hz read and the 0.1 Hz save of learned offsets.
    void update_compass();
    void compass_save();
    // ---- compass (end)
    // ---- battery, RPM and wheel encoders (begin)
    // The battery monitors' failsafe: recorded only (the vehicle's
    // failsafe actions are not built yet).
    void handle_battery_failsafe(const char *type_str, const int8_t action);
    // 50 Hz: the wheel encoders, and WENC under bit 14.
    void update_wheel_encoder();
    // Starts the battery monitors, then the RPM sensors and the encoders.
    void init_battery_rpm_wheels();
    // ---- battery, RPM and wheel encoders (end)

    // RC input tasks: the radio at 50 Hz, the switches and the RCIN records
    // at 10 Hz.
    void read_radio();
    void read_aux_all();
    void rc_loop();
    // The auxiliary functions' targets the stand-in has: the logging pause,
    // the lost-vehicle sound and the video transmitter's power.
    struct AuxTargets : RC_AuxTargets {
        HK_Logger *logger = nullptr;
        bool logging_pause(bool pause) override
        {
            logger->set_log_pause(pause);
            return true;
        }
        // ---- notification
        // Function 30: the lost-vehicle sound while the switch is high.
        bool notify_lost_vehicle(bool on) override
        {
            HK_Notify::flags.vehicle_lost = on;
            return true;
        }
        // Function 94: the video transmitter's power from a 6-position switch.
        bool vtx_power_level(uint8_t position) override
        {
            HK_VideoTX *v = HK::vtx();
            if (v == nullptr) {
                return false;
            }
            v->change_power(int8_t(position), HK_Notify::flags.armed != 0);
            return true;
        }
        // ---- end notification
    };
    AuxTargets _aux_targets;

    // ---- ground-station link
    static constexpr uint8_t NUM_GCS_TOP_PARAMS = 9;
    // ---- end ground-station link
    static constexpr uint8_t NUM_NOTIFY_TOP_PARAMS = 3; // notification
    // AHRS_ and EK3_: two more (attitude estimation).
    static constexpr uint8_t NUM_TOP_PARAMS = 18 + NUM_GCS_TOP_PARAMS + NUM_NOTIFY_TOP_PARAMS;
    // Top-level keys; stored records carry them, so they never change.
    static constexpr uint16_t KEY_FORMAT_VERSION = 0;
    static constexpr uint16_t KEY_SCHEDULER = 14;
    static constexpr uint16_t KEY_RELAY = 15;
    static constexpr uint16_t KEY_RSSI = 97;     // notification
    static constexpr uint16_t KEY_RPM = 98;      // battery, RPM and wheel encoders
    static constexpr uint16_t KEY_BATTERY = 145; // battery, RPM and wheel encoders
    static constexpr uint16_t KEY_BOARD_CONFIG = 16;
    static constexpr uint16_t KEY_LOG_BITMASK = 40;
    static constexpr uint16_t KEY_SERIAL = 121;
    static constexpr uint16_t KEY_GROUP2 = 136;
    static constexpr uint16_t KEY_INS = 242;
    static constexpr uint16_t KEY_RCMAP = 244;
    // --- barometers ---
    static constexpr uint16_t KEY_BARO = 247;
    // --- end barometers ---
    static constexpr uint16_t KEY_GPS = 41;      // GPS
    static constexpr uint16_t KEY_COMPASS = 243; // compass
    static constexpr uint16_t KEY_NOTIFY = 248;  // notification
    static constexpr uint16_t KEY_BUTTON = 249;  // notification
    static constexpr uint16_t KEY_LOGGER = 253;
    static constexpr uint16_t KEY_AHRS = 241; // attitude estimation
    static constexpr uint16_t KEY_EK3 = 137;  // attitude estimation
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
    // The board's parameter defaults file (Util::get_custom_defaults_file,
    // "NAME VALUE" lines), applied after the stored values load: a stored
    // value wins. Nothing when the board names none or it is missing.
    static void load_defaults_file();
    // Larger files are ignored (the chip's ROMFS holds a few KB).
    static constexpr uint32_t MAX_DEFAULTS_FILE_BYTES = 64 * 1024;
    Group2 _group2;
    // --- outputs: passthrough reads the RC channels ---
    HK_RCPassthroughSource _passthrough{_group2.rc_channels};
    // --- end outputs ---
    // The outputs' RCOU and RCO2 records under MASK_LOG_RC.
    void update_logging1();

    ChibiOS::Semaphore _ins_semaphores[HK_InertialSensor::MAX_BACKENDS];
    // Paces the loop on a board without inertial sensors: returns at each
    // loop period's start.
    struct PeriodSource : HK_SampleSource {
        uint32_t period_us = 20000;
        uint32_t next_us = 0;
        void wait_for_sample() override;
    };
    PeriodSource _period_source;
    bool _sensor_chips_absent = false;
    // ---- GPS (begin)
    // The GPS front end's log, events and texts go to the vehicle's log.
    struct GpsNeighbours : HK_GPSNeighbours {
        HK_Logger *logger = nullptr;
        bool should_log(uint32_t mask) override { return logger->should_log(mask); }
        void write_block(const void *record, uint16_t size) override
        {
            (void)logger->WriteBlock(record, size);
        }
        void write_event(uint8_t id) override { logger->Write_Event(LogEvent(id)); }
        void write_message(const char *text) override { logger->Write_Message(text); }
        bool armed() override;
        // The AHRS's attitude and rates (attitude estimation).
        const HK_AHRS *ahrs = nullptr;
        bool attitude(Matrix3<float> &body_to_ned, Vector3<float> &gyro_rad_s) override;
        void console_print(const char *text) override;
        HK_HAL::Semaphore *new_semaphore() override;
    };
    GpsNeighbours _gps_neighbours;
    void init_gps();
    // ---- GPS (end)
    HK_Scheduler::Task _tasks[23] = {
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::read_radio, void), "read_radio", 50, 200, 3},
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::ahrs_update, void), "ahrs_update", 400, 400, 6},
        // --- outputs ---
        {FUNCTOR_BIND(&outputs, &HK_StandInOutputs::set_servos, void), "set_servos", 400, 200, 15},
        // --- end outputs ---
        // ---- GPS
        {FUNCTOR_BIND(&gps, &HK_GPS::update, void), "update", 50, 300, 18},
        // --- barometers ---
        {FUNCTOR_BIND(&baro, &HK_Baro::update, void), "update", 10, 200, 21},
        // --- end barometers ---
        // ---- battery, RPM and wheel encoders (begin)
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::update_wheel_encoder, void),
         "update_wheel_encoder", 50, 200, 36},
        // ---- battery, RPM and wheel encoders (end)
        // ---- compass (begin)
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::update_compass, void), "update_compass", 10, 200,
         39},
        // ---- compass (end)
        // --- outputs ---
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::update_logging1, void), "update_logging1", 10, 200,
         45},
        // --- end outputs ---
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::update_logging2, void), "update_logging2", 10, 200,
         48},
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::read_aux_all, void), "read_aux_all", 10, 200, 60},
        // ---- battery, RPM and wheel encoders (begin)
        {FUNCTOR_BIND(&battery, &HK_BattMonitor::read, void), "read", 10, 300, 63},
        // ---- battery, RPM and wheel encoders (end)
        // --- outputs ---
        {FUNCTOR_BIND(&outputs, &HK_StandInOutputs::update_events, void), "update_events", 50, 200,
         66},
        // --- end outputs ---
        // ---- battery, RPM and wheel encoders (begin)
        {FUNCTOR_BIND(&rpm_sensor, &HK_RPM::update, void), "update", 10, 100, 72},
        // ---- battery, RPM and wheel encoders (end)
        // --- outputs ---
        {FUNCTOR_BIND(&outputs, &HK_StandInOutputs::enable_aux_servos, void), "one_second_loop", 1,
         1500, 96},
        // --- end outputs ---
        // ---- attitude estimation
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::update_home, void), "update_home", 1, 200, 96},
        // ---- end attitude estimation
        // ---- ground-station link
        {FUNCTOR_BIND(static_cast<GCS *>(&gcs_front), &GCS::update_receive, void), "update_receive",
         400, 500, 97},
        {FUNCTOR_BIND(static_cast<GCS *>(&gcs_front), &GCS::update_send, void), "update_send", 400,
         1000, 100},
        // ---- end ground-station link
        // ---- compass (begin)
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::compass_save, void), "compass_save", 0.1f, 200,
         105},
        // ---- compass (end)
        {FUNCTOR_BIND(&logger, &HK_Logger::periodic_tasks, void), "periodic_tasks", 50, 300, 108},
        {FUNCTOR_BIND(&ins, &HK_InertialSensor::periodic, void), "periodic", 400, 200, 111},
        {FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::rc_loop, void), "rc_loop", 10, 200, 111},
        {FUNCTOR_BIND(&scheduler, &HK_Scheduler::update_logging, void), "update_logging", 0.1f, 200,
         114},
        // ---- notification
        {FUNCTOR_BIND(&button, &HK_Button::update, void), "update", 5, 200, 117},
        // ---- end notification
    };
    const HK_Param::Info _var_info[NUM_TOP_PARAMS + 1] = {
        {"FORMAT_VERSION", &format_version, {0.0f}, 0, KEY_FORMAT_VERSION, HK_PARAM_INT16},
        {"LOG_BITMASK", &log_bitmask, {65535.0f}, 0, KEY_LOG_BITMASK, HK_PARAM_INT32},
        {"SCHED_", &scheduler, {HK_Scheduler::var_info}, 0, KEY_SCHEDULER, HK_PARAM_GROUP},
        {"RELAY", &outputs.relay, {HK_Relay::var_info}, 0, KEY_RELAY, HK_PARAM_GROUP}, // outputs
        {"SERIAL", &serial_manager, {HK_SerialManager::var_info}, 0, KEY_SERIAL, HK_PARAM_GROUP},
        {"BRD_", &board_config, {HK_BoardConfig::var_info}, 0, KEY_BOARD_CONFIG, HK_PARAM_GROUP},
        {"LOG", &logger.params(), {HK_Logger::var_info}, 0, KEY_LOGGER, HK_PARAM_GROUP},
        {"INS_", &ins, {HK_InertialSensor::var_info}, 0, KEY_INS, HK_PARAM_GROUP},
        {"RCMAP_", &rcmap, {RCMapper::var_info}, 0, KEY_RCMAP, HK_PARAM_GROUP},
        // --- barometers ---
        {"BARO", &baro, {HK_Baro::var_info}, 0, KEY_BARO, HK_PARAM_GROUP},
        // --- end barometers ---
        // ---- attitude estimation
        {"AHRS_", &ahrs, {HK_AHRS::var_info}, 0, KEY_AHRS, HK_PARAM_GROUP},
        {"EK3_", &ahrs.ekf(), {NavEKF3::var_info}, 0, KEY_EK3, HK_PARAM_GROUP},
        // ---- end attitude estimation
        {"GPS", &gps, {HK_GPS::var_info}, 0, KEY_GPS, HK_PARAM_GROUP},               // GPS
        {"COMPASS_", &compass, {Compass::var_info}, 0, KEY_COMPASS, HK_PARAM_GROUP}, // compass
        // ---- battery, RPM and wheel encoders (begin)
        {"BATT", &battery, {HK_BattMonitor::var_info}, 0, KEY_BATTERY, HK_PARAM_GROUP},
        {"RPM", &rpm_sensor, {HK_RPM::var_info}, 0, KEY_RPM, HK_PARAM_GROUP},
        // ---- battery, RPM and wheel encoders (end)
        {"", &_group2, {group2_info}, 0, KEY_GROUP2, HK_PARAM_GROUP},
        {"",
         static_cast<HK_Vehicle *>(this),
         {HK_Vehicle::var_info},
         0,
         KEY_VEHICLE_BASE,
         HK_PARAM_GROUP},
        // ---- ground-station link
        {"SYSID_THISMAV",
         &gcs_front.sysid_this_mav_param,
         {1.0f},
         0,
         KEY_SYSID_THISMAV,
         HK_PARAM_INT16},
        {"SYSID_MYGCS",
         &gcs_front.sysid_my_gcs_param,
         {255.0f},
         0,
         KEY_SYSID_MYGCS,
         HK_PARAM_INT16},
        {"TELEM_DELAY", &gcs_front.telem_delay_param, {0.0f}, 0, KEY_TELEM_DELAY, HK_PARAM_INT8},
        {"GCS_PID_MASK",
         &gcs_front.gcs_pid_mask_param,
         {0.0f},
         0,
         KEY_GCS_PID_MASK,
         HK_PARAM_INT16},
        {"SR0_",
         &gcs_front.chan_parameters[0],
         {GCS_MAVLINK_Parameters::var_info},
         0,
         KEY_SR0,
         HK_PARAM_GROUP},
        {"SR1_",
         &gcs_front.chan_parameters[1],
         {GCS_MAVLINK_Parameters::var_info},
         0,
         KEY_SR1,
         HK_PARAM_GROUP},
        {"SR2_",
         &gcs_front.chan_parameters[2],
         {GCS_MAVLINK_Parameters::var_info},
         0,
         KEY_SR2,
         HK_PARAM_GROUP},
        {"SR3_",
         &gcs_front.chan_parameters[3],
         {GCS_MAVLINK_Parameters::var_info},
         0,
         KEY_SR3,
         HK_PARAM_GROUP},
        {"SR4_",
         &gcs_front.chan_parameters[4],
         {GCS_MAVLINK_Parameters::var_info},
         0,
         KEY_SR4,
         HK_PARAM_GROUP},
        // ---- end ground-station link
        // ---- notification
        {"NTF_", &notify.params(), {HK_Notify::Params::var_info}, 0, KEY_NOTIFY, HK_PARAM_GROUP},
        {"RSSI_", &rssi.params(), {HK_RSSI::Params::var_info}, 0, KEY_RSSI, HK_PARAM_GROUP},
        {"BTN_", &button.params(), {HK_Button::Params::var_info}, 0, KEY_BUTTON, HK_PARAM_GROUP},
        // ---- end notification
        {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    // The registry; built after the table it reads.
    HK_Param _params{_var_info};
};
