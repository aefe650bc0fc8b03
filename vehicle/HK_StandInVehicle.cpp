#include "vehicle/HK_StandInVehicle.hpp"

#include "core/control/HK_ControlSupport.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "sensors/imu/LogStructure_INS.hpp"
#include "io/rc/HK_RCInputServices.hpp"
// --- barometers ---
#include "sensors/baro/LogStructure_Baro.hpp"
// --- end barometers ---
#include "sensors/compass/LogStructure_Compass.hpp" // compass
#include "sensors/gps/LogStructure_GPS.hpp"         // GPS
// ---- attitude estimation
#include "estimation/ahrs/LogStructure_AHRS.hpp"
#include "estimation/dal/LogStructure_DAL.hpp"
// ---- end attitude estimation
// ---- battery, RPM and wheel encoders (begin)
#include "sensors/battery/LogStructure_Battery.hpp"
#include "sensors/rpm/LogStructure_RPM.hpp"
#include "sensors/wheelencoder/LogStructure_WheelEncoder.hpp"
// ---- battery, RPM and wheel encoders (end)
#include "storage/StorageManager.hpp"
// ---- ground-station link
#include "gcs/GCS_LogStructure.hpp"
// ---- end ground-station link

#include <cstddef>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_StandInVehicle::group2_info[] = {
    {"STAT", offsetof(Group2, stats), {HK_Stats::var_info}, 0, 1, HK_PARAM_GROUP},
    // --- outputs ---
    {"SERVO",
     offsetof(Group2, srv),
     {SRV_Channels::var_info},
     HK_Param::FLAG_POINTER,
     3,
     HK_PARAM_GROUP},
    {"RC",
     offsetof(Group2, rc_channels),
     {HK_StandInRCChannels::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     4,
     HK_PARAM_GROUP},
    {"MOT_",
     offsetof(Group2, motors),
     {HK_MotorsUGV::var_info},
     HK_Param::FLAG_POINTER,
     8,
     HK_PARAM_GROUP},
    {"FRAME_CLASS", offsetof(Group2, frame_class), {1.0f}, 0, 16, HK_PARAM_INT8},
    {"FRAME_TYPE", offsetof(Group2, frame_type), {0.0f}, 0, 24, HK_PARAM_INT8},
    // --- end outputs ---
    // ---- ground-station link
    {"SYSID_ENFORCE", offsetof(Group2, sysid_enforce), {0.0f}, 0, 2, HK_PARAM_INT8},
    // ---- end ground-station link
    // ---- battery, RPM and wheel encoders (begin)
    {"WENC",
     offsetof(Group2, wheel_encoder),
     {HK_WheelEncoder::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     9,
     HK_PARAM_GROUP},
    {"WRC",
     offsetof(Group2, wheel_rate_control),
     {HK_WheelRateControl::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     27,
     HK_PARAM_GROUP},
    // ---- battery, RPM and wheel encoders (end)
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

const LogStructure HK_StandInVehicle::log_structure[] = {
    LOG_CORE_STRUCTURES, LOG_COMMON_STRUCTURES, LOG_SCHEDULER_STRUCTURES, LOG_MONITOR_STRUCTURES,
    LOG_INS_STRUCTURES,
    // --- barometers ---
    LOG_BARO_STRUCTURES,
    // --- end barometers ---
    LOG_GPS_STRUCTURES,     // GPS
    LOG_COMPASS_STRUCTURES, // compass
    // ---- attitude estimation
    LOG_AHRS_STRUCTURES, LOG_DAL_STRUCTURES,
    // ---- end attitude estimation
    // ---- ground-station link
    LOG_GCS_STRUCTURES,
    // ---- end ground-station link
    // ---- battery, RPM and wheel encoders (begin)
    LOG_BATTERY_STRUCTURES, LOG_RPM_STRUCTURE, LOG_WHEELENCODER_STRUCTURE,
    // ---- battery, RPM and wheel encoders (end)
};
const uint8_t HK_StandInVehicle::log_structure_count =
    uint8_t(sizeof(log_structure) / sizeof(log_structure[0]));

void HK_StandInVehicle::load_defaults_file()
{
    const char *path = hal.util != nullptr ? hal.util->get_custom_defaults_file() : nullptr;
    struct stat st {};
    if (path == nullptr || HK::FS().stat(path, &st) != 0 || st.st_size <= 0 ||
        uint32_t(st.st_size) > MAX_DEFAULTS_FILE_BYTES) {
        return;
    }
    const uint32_t size = uint32_t(st.st_size);
    // The overrides keep values, not the text: the copy goes once loaded.
    char *text = new (std::nothrow) char[size + 1]();
    if (text == nullptr) {
        return;
    }
    const int fd = HK::FS().open(path, O_RDONLY);
    int32_t got = 0;
    if (fd >= 0) {
        got = HK::FS().read(fd, text, size);
        HK::FS().close(fd);
    }
    if (got == int32_t(size)) {
        // Not the last pass: the backends' groups appear at their init.
        HK_Param::load_param_defaults(text, int32_t(size), false);
    }
    delete[] text;
}

HK_StandInVehicle::HK_StandInVehicle(HK_VehicleServices &services, HK_HAL::Semaphore *scheduler_sem)
    : HK_Vehicle(services, scheduler_sem)
{
    // --- outputs: the second block reaches them through pointers ---
    _group2.srv = &outputs.srv;
    _group2.motors = &outputs.motors.params();
    esc_telem_params = &outputs.esc_telem.params();
    esc_telem_var_info = HK_ESC_Telem::var_info;
    vtx_params = &vtx.params(); // notification: the video transmitter
    vtx_var_info = HK_VideoTX::Params::var_info;
    outputs.srv.set_passthrough_source(&_passthrough);
    // --- end outputs ---
    HK_Param::setup_object_defaults(&_group2, group2_info);
    // The first serial port whose protocol is RC input goes to the RC
    // protocol front end.
    serial_manager.set_rc_uart_sink([](HK_HAL::UARTDriver *uart) { HK::RC().add_uart(uart); });
    _aux_targets.logger = &logger;
    rc_channels.set_aux_targets(&_aux_targets);
}

void HK_StandInVehicle::read_radio()
{
    (void)rc_channels.read_input();
}

void HK_StandInVehicle::read_aux_all()
{
    rc_channels.read_aux_all();
}

void HK_StandInVehicle::rc_loop()
{
    if (logger.should_log(MASK_LOG_RC)) {
        rc_channels.write_rcin_records();
    }
}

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
    // After the board configuration has started the RC input driver.
    rc_channels.set_receiver(hal.rcin);
    rc_channels.init();
    stats.init();
    // ---- notification
    notify.init();
    // The SBUS repeat finds its port and reads the output pulses.
    outputs.srv.sbus_out().set_sources(
        [] {
            HK_SerialManager *sm = HK::serialmanager();
            return sm != nullptr ? sm->find_serial(HK_SerialManager::SerialProtocol_Sbus1, 0)
                                 : nullptr;
        },
        [](uint16_t values[HK_SBusOut::NUM_VALUES]) {
            SRV_Channels *srv = HK::srv();
            for (uint8_t i = 0; i < HK_SBusOut::NUM_VALUES; i++) {
                values[i] = srv != nullptr ? srv->channel(i).get_output_pwm() : 0;
            }
        });
    // ---- end notification
    // --- barometers ---
    init_baro();
    // --- end barometers ---
    init_gps(); // GPS
    logger.setVehicle_Startup_Writer(
        FUNCTOR_BIND_MEMBER(&HK_StandInVehicle::log_startup_messages, void));
    (void)logger.Init(log_structure, log_structure_count);
    // ---- ground-station link
    // Links 1..4 on the other MAVLink ports (the console's link exists).
    gcs_front.setup_uarts();
    // ---- end ground-station link
    // --- barometers ---
    startup_baro_ground();
    // --- end barometers ---
    init_compass(); // compass
    // --- outputs: the mixer, the function table, then the relays ---
    outputs.init(uint8_t(_group2.frame_type < 0 ? 0 : _group2.frame_type));
    // --- end outputs ---
    ins.set_log_raw_bit(MASK_LOG_IMU_RAW);
    init_battery_rpm_wheels(); // battery, RPM and wheel encoders
    rssi.init();               // notification
    if (_sensor_chips_absent) {
        _period_source.period_us = 1000000U / scheduler.loop_rate_hz();
        scheduler.set_sample_source(&_period_source);
    } else {
        startup_ins_ground();
    }
}

void HK_StandInVehicle::PeriodSource::wait_for_sample()
{
    const uint32_t now_us = HK_HAL::micros();
    if (next_us == 0 || now_us - next_us > period_us) {
        next_us = now_us + period_us; // the first loop, or one that overran
        return;
    }
    const uint32_t ahead_us = next_us - now_us;
    if (ahead_us <= period_us) {
        hal.scheduler->delay_microseconds(uint16_t(ahead_us > 65535U ? 65535U : ahead_us));
    }
    next_us += period_us;
}

// --- barometers ---
void HK_StandInVehicle::init_baro()
{
    if (_sensor_chips_absent) {
        return;
    }
    baro.set_neighbours(&ahrs); // attitude estimation
    baro.init();
}

void HK_StandInVehicle::startup_baro_ground()
{
    if (_sensor_chips_absent) {
        return;
    }
    baro.set_log_baro_bit(int32_t(MASK_LOG_BARO));
    baro.calibrate(true);
}
// --- end barometers ---

// ---- GPS (begin)
bool HK_StandInVehicle::GpsNeighbours::armed()
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}
bool HK_StandInVehicle::GpsNeighbours::attitude(Matrix3<float> &body_to_ned,
                                                Vector3<float> &gyro_rad_s)
{
    if (ahrs == nullptr) {
        return false;
    }
    body_to_ned = ahrs->get_rotation_body_to_ned();
    gyro_rad_s = ahrs->get_gyro();
    return true;
}

void HK_StandInVehicle::GpsNeighbours::console_print(const char *text)
{
    if (hal.console != nullptr) {
        hal.console->printf("%s", text);
    }
}
HK_HAL::Semaphore *HK_StandInVehicle::GpsNeighbours::new_semaphore()
{
    return hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
}

void HK_StandInVehicle::init_gps()
{
    _gps_neighbours.logger = &logger;
    _gps_neighbours.ahrs = &ahrs; // attitude estimation
    ahrs_sensors.set_gps(&gps);   // attitude estimation
    gps.set_neighbours(&_gps_neighbours);
    gps.set_log_gps_bit(int32_t(MASK_LOG_GPS));
    gps.init(serial_manager);
}
// ---- GPS (end)

// ---- compass (begin)
void HK_StandInVehicle::init_compass()
{
    if (_sensor_chips_absent) {
        return;
    }
    compass_links.set_ahrs(&ahrs);      // attitude estimation
    ahrs_sensors.set_compass(&compass); // attitude estimation
    compass.set_neighbours(&compass_links);
    compass.set_log_bit(int32_t(MASK_LOG_COMPASS));
    compass.init();
}

void HK_StandInVehicle::update_compass()
{
    (void)compass.read();
}

void HK_StandInVehicle::compass_save()
{
    compass.periodic_save();
}
// ---- compass (end)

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
    // ---- attitude estimation
    ins.set_neighbours(&ahrs);
    HK::dal().set_sensors(&ahrs_sensors);
    HK::dal().set_sources(&ahrs);
    _ahrs_services.gcs = &gcs_front;
    ahrs.set_services(&_ahrs_services);
    ahrs.init();
    ahrs.set_fly_forward(true);
    ahrs.set_vehicle_class(HK_AHRS::VEHICLE_GROUND);
    // ---- end attitude estimation
    ins.init(scheduler.loop_rate_hz());
    scheduler.set_sample_source(&ins);
    ahrs.reset(); // attitude estimation
}

void HK_StandInVehicle::ahrs_update()
{
    if (_sensor_chips_absent) {
        return; // nothing to update, and its wait for samples would never end
    }
    // ---- attitude estimation: the AHRS runs the inertial update
    ahrs.update(false);
    Location loc;
    position_ok = ahrs.get_location(loc);
    if (!ahrs.home_is_set()) {
        (void)set_home_to_current_location(false);
    }
    if (logger.should_log(MASK_LOG_ATTITUDE_FAST)) {
        ahrs.Write_Attitude(Vector3<float>());
        ahrs.Log_Write();
    }
    // ---- end attitude estimation
    if (logger.should_log(MASK_LOG_IMU)) {
        ins.Write_IMU();
    }
    // ---- attitude estimation
    if (logger.should_log(MASK_LOG_VIDEO_STABILISATION)) {
        ahrs.write_video_stabilisation();
    }
    // ---- end attitude estimation
}

// ---- attitude estimation
void HK_StandInVehicle::AhrsServices::send_home_and_origin()
{
    if (gcs != nullptr) {
        gcs->send_message(MSG_HOME);
        gcs->send_message(MSG_ORIGIN);
    }
}

bool HK_StandInVehicle::set_home_to_current_location(bool lock)
{
    Location loc;
    if (!ahrs.have_inertial_nav() || !ahrs.get_location(loc)) {
        return false;
    }
    if (!ahrs.set_home(loc)) {
        return false;
    }
    if (lock) {
        ahrs.lock_home();
    }
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                 "Set HOME to %.6f %.6f at %.2fm", double(loc.lat) * 1.0e-7,
                                 double(loc.lng) * 1.0e-7, double(loc.alt) * 0.01);
    return true;
}

void HK_StandInVehicle::update_home()
{
    if (_sensor_chips_absent) {
        return;
    }
    const bool armed = hal.util != nullptr && hal.util->get_soft_armed();
    set_likely_flying(armed);
    Location loc;
    if (armed || ahrs.home_is_locked() || !ahrs.get_location(loc)) {
        return;
    }
    baro.update_calibration();
    if (ahrs.home_is_set() && loc.get_distance(ahrs.get_home()) < 0.5f) {
        return;
    }
    (void)ahrs.set_home(loc);
}
// ---- end attitude estimation

void HK_StandInVehicle::update_logging2()
{
    if (_sensor_chips_absent) {
        return;
    }
    if (logger.should_log(MASK_LOG_IMU)) {
        ins.Write_Vibration();
    }
}

void HK_StandInVehicle::update_logging1()
{
    if (logger.should_log(MASK_LOG_RC)) {
        outputs.log_outputs(logger);
        // ---- notification
        if (rssi.enabled()) {
            logger.Write_RSSI(rssi.read_receiver_rssi(), float(rssi.read_receiver_link_quality()));
        }
        // ---- end notification
    }
}

void HK_StandInVehicle::log_startup_messages()
{
    logger.Write_Mode(_mode, _mode_reason);
    gps.Write_HK_Logger_Log_Startup_messages(); // GPS
    ahrs.Log_Write_Home_And_Origin();           // attitude estimation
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
    // --- outputs: default functions below the stored values ---
    outputs.set_default_functions();
    // --- end outputs ---
    if (!HK_Param::load_all() && hal.console != nullptr) {
        hal.console->printf("Parameter list has no end marker\n");
    }
    load_defaults_file();
    HK_Param::invalidate_count();
    // --- outputs: collaborators, before the board's drivers start ---
    outputs.install(hal.rcout, hal.console, hal.gpio);
    // --- end outputs ---
}
