// Fuzz target: a link's receive road (GCS_MAVLINK::update_receive and the
// handlers behind it) with fake neighbours. The input is a script of
// frames: each step picks a message the link handles (or any known id),
// fills its payload from the input and frames it with a correct checksum,
// MAVLink 1 or 2, so the handlers see well-formed frames with arbitrary
// contents; some steps feed raw bytes instead. After every step the link's
// receive, the io thread's parameter lookup and the send cycle run, and
// the clock moves on. The neighbours are small: a port that holds the
// input and swallows output, a parameter registry of a few variables, no
// logger, no vehicle, a serial manager that knows one MAVLink port (no
// other port for the serial tunnel, no passthrough pair), and none of the
// sensors or owners behind the commands; the mission, rally
// and fence lists are small stores in memory (the item tests' fakes), so
// uploads, downloads, partial updates and time-outs run in any order (an
// op byte of 0xFF moves the clock 9 s on).
//
// Built 32-bit like the firmware (the version record assumes 4-byte
// pointers) from the link's own sources, the HAL's and the MAVLink runtime.
#include <stdint.h>
#include <string.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "core/common/HK_FWVersion.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "core/mainloop/HK_RTC.hpp"
#include "core/mainloop/HK_Scheduler.hpp"
#include "core/mainloop/HK_SerialManager.hpp"
#include "core/mainloop/HK_Vehicle.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "gcs/GCS.hpp"
#include "gcs/GCS_VisualOdomInput.hpp"
#include "gcs/GCS_MAVLINK.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "io/rc/RC_Channels.hpp"
#include "io/rssi/HK_RSSI.hpp"
#include "io/relay/HK_ServoRelayEvents.hpp"
#include "io/srv/SRV_Channels.hpp"
#include "sensors/airspeed/HK_Airspeed.hpp"
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"
#include "sensors/rangefinder/RangeFinder.hpp"
#include "sensors/baro/HK_Baro.hpp"
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/compass/HK_Compass.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"
#include "sensors/rpm/HK_RPM.hpp"
#include "storage/StorageManager.hpp"
#include "tests/gcs/MissionFakes.hpp"
#include "tests/support/NullHAL.hpp"
#include "vehicle/follow/HK_Follow.hpp"
#include "vehicle/precland/QV_PrecLand.hpp"

namespace {

uint64_t now_us = 1;

// The port: input bytes waiting to be read, output counted and dropped.
class FuzzPort : public HK_HAL::UARTDriver {
public:
    std::vector<uint8_t> rx;
    size_t pos = 0;
    uint32_t space = 2048;
    size_t written = 0;
    uint32_t txspace() override { return space; }
    bool is_initialized() override { return true; }
    bool tx_pending() override { return false; }
    void uart_info(ExpandingString &) override {}

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override {}
    size_t _write(const uint8_t *, size_t size) override
    {
        written += size;
        return size;
    }
    ssize_t _read(uint8_t *buffer, uint16_t count) override
    {
        uint16_t n = 0;
        while (n < count && pos < rx.size())
            buffer[n++] = rx[pos++];
        return n;
    }
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return uint32_t(rx.size() - pos); }
    bool _discard_input() override
    {
        pos = rx.size();
        return true;
    }
};

FuzzPort port;

// The followed system's neighbours: the fuzz clock, a vehicle standing
// still, texts and records dropped.
class FuzzFollowServices : public HK_Follow_Services {
public:
    uint32_t millis() override { return uint32_t(now_us / 1000U); }
    uint8_t own_sysid() override { return 1; }
    bool vehicle_location(Location &loc) override
    {
        loc = Location(-353632610, 1491652300, 10000, Location::AltFrame::ABSOLUTE);
        return true;
    }
    void send_text(uint8_t, const char *) override {}
    void write_log(const Location &, const Vector3<float> &, const Location &) override {}
};

FuzzFollowServices follow_services;
HK_Follow follow;

// The landing-target estimator's neighbours: the fuzz clock, a level
// vehicle standing at the origin, texts and records dropped.
class FuzzPrecLandServices : public QV_PrecLand_Services {
public:
    uint32_t millis() override { return uint32_t(now_us / 1000U); }
    uint64_t micros64() override { return now_us; }
    void inertial(QV_PrecLand_Inertial &frame) override
    {
        frame.body_to_ned = Matrix3<float>(1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f);
        frame.valid = true;
    }
    Vector3<float> gyro() override { return Vector3<float>(); }
    Vector3<float> imu_pos_offset() override { return Vector3<float>(); }
    bool position_ne(Vector2<float> &pos) override
    {
        pos = Vector2<float>();
        return true;
    }
    void send_text(uint8_t, const char *) override {}
    void write_log(const QV_PrecLand_LogFields &) override {}
};

FuzzPrecLandServices precland_services;
QV_PrecLand precland;

class FuzzLink : public GCS_MAVLINK {
public:
    using GCS_MAVLINK::GCS_MAVLINK;
    bool enforce = false;

    // As the vehicle's link does: every message to the followed system
    // first, then the Follow mode's query.
    void handle_message(const mavlink_message_t &msg) override
    {
        follow.handle_msg(msg);
        Vector3<float> dist;
        Vector3<float> dist_with_offset;
        Vector3<float> vel;
        (void)follow.get_target_dist_and_vel_ned(dist, dist_with_offset, vel);
        // LANDING_TARGET to the estimator, which then runs a step.
        if (msg.msgid == MAVLINK_MSG_ID_LANDING_TARGET) {
            precland.handle_msg(msg, uint32_t(now_us / 1000U));
        }
        precland.update(0, false);
        Vector2<float> target;
        (void)precland.get_target_position_relative_cm(target);
        GCS_MAVLINK::handle_message(msg);
    }

protected:
    uint8_t sysid_my_gcs() const override { return 255; }
    bool sysid_enforce() const override { return enforce; }
    uint8_t base_mode() const override { return 65; }
    uint8_t vehicle_system_status() const override { return MAV_STATE_ACTIVE; }
    uint32_t telem_delay() const override { return 0; }
};

// Takes the decoded external navigation and keeps nothing, so those
// messages' decoders run on every input.
class FuzzOdom : public GCS_VisualOdomInput {
public:
    void handle_pose_estimate(uint64_t, uint32_t, float, float, float, float, float, float, float,
                              float, uint8_t, int8_t) override
    {
    }
    void handle_pose_estimate(uint64_t, uint32_t, float, float, float, const QuaternionT<float> &,
                              float, float, uint8_t, int8_t) override
    {
    }
    void handle_vision_speed_estimate(uint64_t, uint32_t, const Vector3<float> &, uint8_t,
                                      int8_t) override
    {
    }
};

class FuzzGCS : public GCS {
public:
    FuzzLink *link = nullptr;
    uint32_t custom_mode() const override { return 0; }
    uint8_t frame_type() const override { return 10; }
    GCS_MAVLINK *chan(uint8_t i) override { return i < num_gcs() ? link : nullptr; }
    const GCS_MAVLINK *chan(uint8_t i) const override { return i < num_gcs() ? link : nullptr; }
    uint8_t sysid_this_mav() const override { return 1; }
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params,
                                         HK_HAL::UARTDriver &uart) override
    {
        link = new FuzzLink(params, uart);
        return link;
    }
    gcs_test::FakeMissionStore mission;
    gcs_test::FakeRallyStore rally;
    gcs_test::FakeFenceStore fence;
    FuzzOdom odom;
    void start()
    {
        set_visual_odom(&odom);
        set_mission_store(&mission);
        set_rally_store(&rally);
        set_fence_store(&fence);
        init();
        create_gcs_mavlink_backend(chan_parameters[0], port);
    }
};

// A few parameters of each type, one read-only by defaults, one internal.
struct Vars {
    HK_Int8 a8;
    HK_Int16 b16;
    HK_Int32 c32;
    HK_Float d;
    HK_Int8 internal;
} vars;

const HK_Param::Info var_info[] = {
    {"FZ_A8", &vars.a8, {1.0f}, 0, 1, HK_PARAM_INT8},
    {"FZ_B16", &vars.b16, {2.0f}, 0, 2, HK_PARAM_INT16},
    {"FZ_C32", &vars.c32, {3.0f}, 0, 3, HK_PARAM_INT32},
    {"FZ_D", &vars.d, {4.5f}, 0, 4, HK_PARAM_FLOAT},
    {"FZ_INT", &vars.internal, {0.0f}, HK_Param::FLAG_INTERNAL_USE_ONLY, 5, HK_PARAM_INT8},
    {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
};

// Messages the link handles; other ids are picked from the whole table.
const uint32_t HANDLED[] = {0,   2,   11,  20,  21,  23,  66,  69,  70,  75,  76, 77,  109,
                            111, 113, 123, 126, 166, 183, 232, 233, 251, 253, 38, 39,  40,
                            41,  43,  44,  45,  47,  51,  73,  175, 176, 44,  73, 101, 102,
                            103, 104, 138, 331, 186, 258, 155, 215, 259, 33,  144};

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    bool done() const { return pos >= size; }
};

void run_cycle(FuzzGCS &front)
{
    front.update_receive();
    GCS_MAVLINK::param_io_timer();
    front.update_send();
    now_us += 2500;
}

} // namespace

// ---- fake neighbours of the link

const HK_FWVersion HK_FWVersion::fwver = {
    {0}, 0x0200,       4,          0, 1, 10,     5009,    4,       5,      7,         255,
    0,   "fuzz build", "00000000", 0, 0, "fuzz", nullptr, nullptr, "none", "00000000"};

uint64_t HK_HAL::micros64()
{
    return now_us;
}
uint32_t HK_HAL::micros()
{
    return uint32_t(now_us);
}
uint32_t HK_HAL::millis()
{
    return uint32_t(now_us / 1000);
}
uint64_t HK_HAL::millis64()
{
    return now_us / 1000;
}
uint16_t HK_HAL::millis16()
{
    return uint16_t(now_us / 1000);
}

void HK_HAL::panic(const char *, ...)
{
    __builtin_trap();
}

// One MAVLink 2 port at 57600 baud. The manager itself is never built: the
// link only asks it these two questions.
namespace {
HK_SerialManager::UARTState mavlink_port_state;
alignas(HK_SerialManager) unsigned char serial_manager_storage[sizeof(HK_SerialManager)];
} // namespace
HK_SerialManager *HK::serialmanager()
{
    return reinterpret_cast<HK_SerialManager *>(serial_manager_storage);
}
const HK_SerialManager::UARTState *HK_SerialManager::find_protocol_instance(SerialProtocol,
                                                                            uint8_t instance) const
{
    mavlink_port_state.baud.set(57);
    mavlink_port_state.protocol.set(SerialProtocol_MAVLink2);
    return instance == 0 ? &mavlink_port_state : nullptr;
}
HK_HAL::UARTDriver *HK_SerialManager::find_serial(SerialProtocol, uint8_t instance) const
{
    return instance == 0 ? &port : nullptr;
}
uint32_t HK_SerialManager::map_baudrate(int32_t)
{
    return 57600;
}
// No other serial port (the serial tunnel finds none) and no passthrough
// pair.
HK_HAL::UARTDriver *HK_SerialManager::get_serial_by_id(uint8_t) const
{
    return nullptr;
}
bool HK_SerialManager::get_passthru(HK_HAL::UARTDriver *&, HK_HAL::UARTDriver *&, uint8_t &,
                                    uint32_t &, uint32_t &) const
{
    return false;
}

// No logger, scheduler, board configuration or vehicle.
HK_Logger *HK::logger()
{
    return nullptr;
}
HK_Scheduler *HK::scheduler()
{
    return nullptr;
}
HK_BoardConfig *HK::boardConfig()
{
    return nullptr;
}
HK_Vehicle *HK::vehicle()
{
    return nullptr;
}
void HK_Logger::Write(const char *, const char *, const char *, const char *, const char *, ...) {}
bool HK_Logger::WriteBlock(const void *, uint16_t)
{
    return true;
}
void HK_Logger::Write_Message(const char *) {}
void HK_Logger::Write_EntireMission() {}
void HK_Logger::handle_log_message(HK_LoggerLink &, const mavlink_message_t &) {}
void HK_Logger::remote_log_block_status_msg(HK_LoggerLink &, const mavlink_message_t &) {}
void HK_Logger::Write_Parameter(const char *, float, float) {}
bool HK_Logger::logging_enabled() const
{
    return false;
}
bool HK_Logger::logging_failed() const
{
    return false;
}
uint32_t HK_Scheduler::time_available_usec() const
{
    return 100000;
}
float HK_Scheduler::load_average() const
{
    return 0.0f;
}
uint16_t HK_Scheduler::loop_rate_hz()
{
    return 50;
}
HK_RTC *HK::rtc()
{
    return nullptr;
}
bool HK_RTC::get_utc_usec(uint64_t &) const
{
    return false;
}
void HK_Vehicle::reboot(bool) {}
void HK_RTC::set_utc_usec(uint64_t, source_type) {}
void HK_Logger::Write_Command(const mavlink_command_int_t &, uint8_t, uint8_t, MAV_RESULT, bool) {}

// The command owners and sensors are absent: null singletons, and the
// calls behind them are never reached. The file system has no card, so a
// format cannot start.
HK_InertialSensor *HK_InertialSensor::_singleton = nullptr;
HK_Baro *HK_Baro::_singleton = nullptr;
HK_BattMonitor *HK_BattMonitor::_singleton = nullptr;
HK_RPM *HK_RPM::_singleton = nullptr;
RC_Channels *RC_Channels::_singleton = nullptr;
Compass *Compass::_singleton = nullptr;
const Vector3<float> &Compass::get_field(uint8_t) const
{
    static const Vector3<float> none;
    return none;
}
void HK_AccelCal::start(HK_AccelCalLink *) {}
void HK_AccelCal::handle_command_ack(const CommandAck &) {}
bool HK_AccelCal::gcs_vehicle_position(float)
{
    return false;
}
void HK_Baro::update_calibration() {}
bool HK_BattMonitor::healthy(uint8_t) const
{
    return false;
}
float HK_BattMonitor::voltage(uint8_t) const
{
    return 0.0f;
}
float HK_BattMonitor::gcs_voltage(uint8_t) const
{
    return 0.0f;
}
bool HK_BattMonitor::current_amps(float &, uint8_t) const
{
    return false;
}
bool HK_BattMonitor::consumed_mah(float &, uint8_t) const
{
    return false;
}
bool HK_BattMonitor::consumed_wh(float &, uint8_t) const
{
    return false;
}
bool HK_BattMonitor::time_remaining(uint32_t &, uint8_t) const
{
    return false;
}
bool HK_BattMonitor::has_cell_voltages(uint8_t) const
{
    return false;
}
const uint16_t *HK_BattMonitor::get_cell_voltages(uint8_t) const
{
    return nullptr;
}
bool HK_BattMonitor::get_temperature(float &, uint8_t) const
{
    return false;
}
uint32_t HK_BattMonitor::get_mavlink_fault_bitmask(uint8_t) const
{
    return 0;
}
uint8_t HK_BattMonitor::get_mavlink_charge_state(uint8_t) const
{
    return 0;
}
bool HK_BattMonitor::reset_remaining_mask(uint16_t, float)
{
    return false;
}
void HK_InertialSensor::acal_init() {}
bool HK_InertialSensor::calibrate_gyros()
{
    return false;
}
uint8_t HK_InertialSensor::calibrate_trim()
{
    return MAV_RESULT_FAILED;
}
uint8_t HK_InertialSensor::simple_accel_cal()
{
    return MAV_RESULT_FAILED;
}
void HK_InertialSensor::force_save_calibration() {}
bool HK_InertialSensor::get_output_banner(uint8_t, char *, uint8_t)
{
    return false;
}
uint32_t HK_InertialSensor::get_accel_clip_count(uint8_t) const
{
    return 0;
}
Vector3f HK_InertialSensor::get_vibration_levels(uint8_t) const
{
    return Vector3f();
}
bool HK_RPM::enabled(uint8_t) const
{
    return false;
}
bool HK_RPM::get_rpm(uint8_t, float &) const
{
    return false;
}
// The estimate, the navigation sensors, the RSSI and the outputs are
// absent as well: their senders send nothing.
HK_AHRS *HK_AHRS::_singleton = nullptr;
HK_GPS *HK_GPS::_singleton = nullptr;
void HK_GPS::lock_port(uint8_t, bool) {}
RangeFinder *RangeFinder::_singleton = nullptr;
HK_Airspeed *HK_Airspeed::_singleton = nullptr;
HK_RSSI *HK_RSSI::_singleton = nullptr;
SRV_Channels *SRV_Channels::_singleton = nullptr;
// No servo and relay events: their commands answer UNSUPPORTED.
HK_ServoRelayEvents *HK_ServoRelayEvents::_singleton = nullptr;
bool HK_ServoRelayEvents::do_set_servo(uint8_t, uint16_t)
{
    return false;
}
bool HK_ServoRelayEvents::do_set_relay(uint8_t, uint8_t)
{
    return false;
}
bool HK_ServoRelayEvents::do_repeat_servo(uint8_t, uint16_t, int16_t, uint16_t)
{
    return false;
}
bool HK_ServoRelayEvents::do_repeat_relay(uint8_t, int16_t, uint32_t)
{
    return false;
}
bool HK_AHRS::get_location(Location &) const
{
    return false;
}
// SYS_STATUS's sensor words ask these only of front ends that exist, and
// none do here.
bool HK_AHRS::initialised() const
{
    return false;
}
bool HK_AHRS::healthy() const
{
    return false;
}
bool HK_InertialSensor::accel_calibrated_ok_all() const
{
    return false;
}
bool HK_InertialSensor::calibrating() const
{
    return false;
}
bool HK_InertialSensor::get_accel_health_all() const
{
    return false;
}
bool HK_InertialSensor::get_gyro_health_all() const
{
    return false;
}
bool HK_InertialSensor::gyro_calibrated_ok_all() const
{
    return false;
}
bool Compass::healthy(uint8_t) const
{
    return false;
}
bool HK_Baro::all_healthy() const
{
    return false;
}
bool HK_GPS::is_healthy(uint8_t) const
{
    return false;
}
bool HK_BattMonitor::healthy() const
{
    return false;
}
bool HK_Airspeed::all_healthy() const
{
    return false;
}
bool HK_Airspeed::use(uint8_t) const
{
    return false;
}
namespace HK {
HK_BattMonitor *battery()
{
    return nullptr;
}
HK_Airspeed *airspeed()
{
    return nullptr;
}
} // namespace HK
bool HK_AHRS::get_quaternion(QuaternionT<float> &) const
{
    return false;
}
bool HK_AHRS::get_velocity_NED(Vector3<float> &) const
{
    return false;
}
bool HK_AHRS::get_relative_position_D_home(float &) const
{
    return false;
}
bool HK_AHRS::get_relative_position_NED_origin(Vector3<float> &) const
{
    return false;
}
bool HK_AHRS::get_vert_pos_rate_D(float &) const
{
    return false;
}
bool HK_AHRS::get_secondary_attitude(Vector3<float> &) const
{
    return false;
}
bool HK_AHRS::get_secondary_position(Location &) const
{
    return false;
}
bool HK_AHRS::get_filter_status(uint32_t &) const
{
    return false;
}
bool HK_AHRS::get_variances(float &, float &, float &, Vector3<float> &, float &,
                            Vector2<float> &) const
{
    return false;
}
bool HK_AHRS::get_terrain_variance(float &) const
{
    return false;
}
bool HK_Airspeed::enabled(uint8_t) const
{
    return false;
}
bool HK_Airspeed::healthy(uint8_t) const
{
    return false;
}
float HK_Airspeed::get_airspeed(uint8_t) const
{
    return 0.0f;
}
void HK_GPS::fill_gps_raw_int(mavlink_gps_raw_int_t &) const {}
bool HK_GPS::fill_gps2_raw(mavlink_gps2_raw_t &) const
{
    return false;
}
void HK_GPS::send_mavlink_gps_rtk(mavlink_channel_t, uint8_t) {}
HK_RangeFinder_Backend *RangeFinder::get_backend(uint8_t) const
{
    return nullptr;
}
HK_RangeFinder_Backend *RangeFinder::find_instance(Rotation) const
{
    return nullptr;
}
uint16_t RangeFinder::distance_m_to_cm(float)
{
    return 0;
}
bool HK_RangeFinder_Backend::has_data() const
{
    return false;
}
RangeFinder::Status HK_RangeFinder_Backend::status() const
{
    return RangeFinder::Status::NotConnected;
}
uint8_t HK_RangeFinder_Backend::get_mav_distance_sensor_type() const
{
    return 0;
}
float HK_RSSI::read_receiver_rssi()
{
    return 0.0f;
}
bool SRV_Channels::is_GPIO(uint8_t) const
{
    return false;
}
void RC_Channels::set_override(uint8_t, int16_t, uint32_t) {}
uint8_t RC_Channels::get_radio_in(uint16_t *, uint8_t)
{
    return 0;
}
uint8_t RC_Channels::get_valid_channel_count()
{
    return 0;
}
void RC_Channel::set_override(uint16_t, uint32_t) {}
bool RC_Channel::run_aux_function(uint16_t, AuxSwitchPos, AuxFuncTriggerSource)
{
    return false;
}
HK_Filesystem::HK_Filesystem() {}
bool HK_Filesystem::format()
{
    return false;
}
HK_Filesystem_Backend::FormatStatus HK_Filesystem::get_format_status() const
{
    return HK_Filesystem_Backend::FormatStatus::NOT_STARTED;
}
// The file server's calls: no files here (its own target fuzzes it).
int HK_Filesystem::open(const char *, int, bool)
{
    errno = ENOENT;
    return -1;
}
int HK_Filesystem::close(int)
{
    return -1;
}
int32_t HK_Filesystem::read(int, void *, uint32_t)
{
    return -1;
}
int32_t HK_Filesystem::write(int, const void *, uint32_t)
{
    return -1;
}
int32_t HK_Filesystem::lseek(int, int32_t, int)
{
    return -1;
}
int HK_Filesystem::stat(const char *, struct stat *)
{
    errno = ENOENT;
    return -1;
}
int HK_Filesystem::unlink(const char *)
{
    errno = ENOENT;
    return -1;
}
int HK_Filesystem::mkdir(const char *)
{
    errno = ENOENT;
    return -1;
}
int HK_Filesystem::rename(const char *, const char *)
{
    errno = ENOENT;
    return -1;
}
HK_Filesystem::DirHandle *HK_Filesystem::opendir(const char *)
{
    errno = ENOENT;
    return nullptr;
}
HK_Filesystem::dirent *HK_Filesystem::readdir(DirHandle *)
{
    return nullptr;
}
int HK_Filesystem::closedir(DirHandle *)
{
    return -1;
}
HK_Filesystem &HK::FS()
{
    static HK_Filesystem fs;
    return fs;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static HK_Param registry(var_info);
    static bool started = false;
    static FuzzGCS front;
    if (!started) {
        started = true;
        front.start();
    }
    if (front.link == nullptr) {
        return 0;
    }
    Reader in{data, size};
    front.link->enforce = (in.byte() & 1) != 0;
    // Follow's settings: on or off, a chosen or an automatic target, an
    // offset loaded automatically or set, in either frame.
    const uint8_t follow_setup = in.byte();
    follow.set_services(&follow_services);
    follow.release_automatic_target();
    follow.clear_offsets_if_required();
    follow.enable_param().set((follow_setup & 1U) != 0 ? 0 : 1);
    follow.sysid_param().set((follow_setup & 2U) != 0 ? int16_t(follow_setup >> 4) : 0);
    follow.offset_type_param().set((follow_setup & 4U) != 0 ? 1 : 0);
    follow.offset_param().set((follow_setup & 8U) != 0 ? Vector3<float>(-5.0f, 1.0f, 0.0f)
                                                       : Vector3<float>());
    // The estimator once, taking companion messages, filtered or raw.
    if (precland.get_singleton() == nullptr) {
        precland.enabled_param().set(1);
        precland.type_param().set(QV_PrecLand::TYPE_COMPANION);
        precland.set_services(&precland_services);
        precland.register_singleton();
        precland.init(400);
    }
    precland.est_type_param().set((follow_setup & 16U) != 0 ? 0 : 1);
    port.space = in.byte() & 1 ? 40 : 2048;
    mavlink_message_t msg;
    while (!in.done()) {
        const uint8_t op = in.byte();
        if (op == 0xFF) {
            now_us += 9000000; // past an upload's time-out
        }
        port.rx.clear();
        port.pos = 0;
        if ((op & 0x7) == 0) {
            // Raw bytes.
            const uint8_t n = in.byte();
            for (uint8_t i = 0; i < n && !in.done(); i++)
                port.rx.push_back(in.byte());
        } else {
            // Bits 3-7 and bit 0 pick the entry, so every one is reachable.
            const uint8_t pick = uint8_t((op >> 3) | ((op & 1U) << 5));
            uint32_t id = HANDLED[pick % (sizeof(HANDLED) / sizeof(HANDLED[0]))];
            if ((op & 0x7) == 7) {
                id = uint32_t(in.byte()) | uint32_t(in.byte()) << 8;
            }
            const mavlink_msg_entry_t *e = mavlink_get_msg_entry(id);
            if (e == nullptr)
                continue;
            memset(&msg, 0, sizeof(msg));
            msg.msgid = id;
            for (uint8_t i = 0; i < e->max_msg_len; i++)
                msg.payload[i] = in.byte();
            const uint8_t sysid = (op & 0x4) ? 255 : in.byte();
            mavlink_status_t *st = mavlink_get_channel_status(MAVLINK_COMM_4);
            st->flags = (op & 0x2) && id < 256 ? MAVLINK_STATUS_FLAG_OUT_MAVLINK1 : 0;
            if (mavlink_finalize_message_chan(&msg, sysid, in.byte(), MAVLINK_COMM_4,
                                              e->min_msg_len, e->max_msg_len, e->crc_extra) == 0) {
                continue;
            }
            uint8_t wire[MAVLINK_MAX_PACKET_LEN];
            const uint16_t n = mavlink_msg_to_send_buffer(wire, &msg);
            port.rx.assign(wire, wire + n);
        }
        run_cycle(front);
    }
    // Let a download or queued replies drain for a while.
    for (int i = 0; i < 40; i++)
        run_cycle(front);
    return 0;
}

// The RC-link telemetry's view of the vehicle and the GHST decoder's
// hook: nothing of either exists here (their own targets fuzz them).
#include "gcs/rctelem/HK_RCTelemetryVehicleState.hpp"
#include "io/rcprotocol/HK_RCProtocol_GHST.hpp"
void HK_RCProtocol_GHST::install_telemetry(GhostTelemetry *) {}
uint32_t HK_RCTelemetryVehicleState::millis()
{
    return 0;
}
bool HK_RCTelemetryVehicleState::armed()
{
    return false;
}
uint32_t HK_RCTelemetryVehicleState::rc_options()
{
    return 0;
}
bool HK_RCTelemetryVehicleState::rc_input_port_assigned()
{
    return false;
}
const char *HK_RCTelemetryVehicleState::firmware_string()
{
    return "";
}
const char *HK_RCTelemetryVehicleState::frame_string()
{
    return "";
}
bool HK_RCTelemetryVehicleState::sensor_flags(uint32_t &, uint32_t &, uint32_t &)
{
    return false;
}
HK_RCTelemetryState::Variances HK_RCTelemetryVehicleState::variances()
{
    return {};
}
float HK_RCTelemetryVehicleState::heading_deg()
{
    return 0.0f;
}
float HK_RCTelemetryVehicleState::baro_altitude_m()
{
    return 0.0f;
}
HK_RCTelemetryState::Battery HK_RCTelemetryVehicleState::battery()
{
    return {};
}
float HK_RCTelemetryVehicleState::board_voltage_v()
{
    return 0.0f;
}
HK_RCTelemetryState::Gps HK_RCTelemetryVehicleState::gps()
{
    return {};
}
HK_RCTelemetryState::Home HK_RCTelemetryVehicleState::home()
{
    return {};
}
HK_RCTelemetryState::GhostLink HK_RCTelemetryVehicleState::ghost_link()
{
    return {};
}
void HK_RCTelemetryVehicleState::send_text(uint8_t, const char *) {}
HK_HAL::Semaphore *HK_RCTelemetryVehicleState::new_semaphore()
{
    return nullptr;
}
HK_RCTelemetryState::Nav HK_RCTelemetryVehicleState::nav()
{
    return {};
}
uint8_t HK_RCTelemetryVehicleState::mode_number()
{
    return 0;
}
bool HK_RCTelemetryVehicleState::battery_remaining_pct(uint8_t &)
{
    return false;
}
uint8_t HK_RCTelemetryVehicleState::rpm_instances()
{
    return 0;
}
bool HK_RCTelemetryVehicleState::rpm(uint8_t, float &)
{
    return false;
}
HK_RCTelemetryState::Status HK_RCTelemetryVehicleState::status()
{
    return Status{};
}
void HK_RCTelemetryVehicleState::display_roll_pitch_deg(float &roll_deg, float &pitch_deg)
{
    roll_deg = pitch_deg = 0.0f;
}
bool HK_RCTelemetryVehicleState::rangefinder_down_cm(uint32_t &)
{
    return false;
}
bool HK_RCTelemetryVehicleState::airspeed_m_s(float &)
{
    return false;
}
uint8_t HK_RCTelemetryVehicleState::battery_count()
{
    return 0;
}
HK_RCTelemetryState::Battery HK_RCTelemetryVehicleState::battery2()
{
    return Battery{};
}
uint8_t HK_RCTelemetryVehicleState::mav_type()
{
    return 10;
}
bool HK_RCTelemetryVehicleState::waypoint(uint16_t &, float &, float &)
{
    return false;
}
bool HK_RCTelemetryVehicleState::wind(Wind &)
{
    return false;
}
bool HK_RCTelemetryVehicleState::param_get(const char *, float &)
{
    return false;
}
HK_RCTelemetryState::ParamResult HK_RCTelemetryVehicleState::param_set(const char *, float)
{
    return ParamResult::NOT_FOUND;
}
bool HK_RCTelemetryVehicleState::set_mode(uint8_t)
{
    return false;
}
void HK_RCTelemetryVehicleState::reboot() {}
bool HK_RCTelemetryVehicleState::fence_present()
{
    return false;
}
void HK_RCTelemetryVehicleState::set_fence_enabled(bool) {}
void HK_RCTelemetryVehicleState::calibrate_baro() {}
void HK_RCTelemetryVehicleState::calibrate_airspeed() {}
