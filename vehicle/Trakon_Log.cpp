// Trakon's log: its message table and the vehicle's own records (THR,
// NTUN, STER, GUIP), and the start-up writer.
#include "vehicle/Trakon.hpp"

#include "gcs/GCS_LogStructure.hpp"
#include "hal/HK_HAL.hpp"
#include "estimation/ahrs/LogStructure_AHRS.hpp"
#include "estimation/dal/LogStructure_DAL.hpp"
#include "estimation/ekf3/LogStructure_EKF3.hpp"
#include "estimation/ekf3/LogStructure_EKFGSF.hpp"
#include "sensors/airspeed/LogStructure_Airspeed.hpp"
#include "sensors/opticalflow/LogStructure_OpticalFlow.hpp"
#include "sensors/visualodom/LogStructure_VisualOdom.hpp"
#include "sensors/baro/LogStructure_Baro.hpp"
#include "sensors/battery/LogStructure_Battery.hpp"
#include "sensors/compass/LogStructure_Compass.hpp"
#include "sensors/gps/LogStructure_GPS.hpp"
#include "sensors/imu/LogStructure_INS.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"
#include "sensors/rangefinder/LogStructure_RangeFinder.hpp"
#include "sensors/rpm/LogStructure_RPM.hpp"
#include "sensors/wheelencoder/LogStructure_WheelEncoder.hpp"
#include "vehicle/avoidance/LogStructure_Avoid.hpp"
#include "vehicle/pathplanner/LogStructure_OA.hpp"
#include "vehicle/fence/LogStructure_Fence.hpp"
#include "vehicle/precland/LogStructure_PrecLand.hpp"

#include <cmath>

namespace {

// These ids go into each record's header and must match the rows of log_structure, through which a
// reader finds the layout.
enum : uint8_t {
    LOG_THR_MSG = 0,
    LOG_NTUN_MSG = 1,
    LOG_STEERING_MSG = 2,
    LOG_GUIDEDTARGET_MSG = 3,
};

// Packed, so the fields lie in the log without gaps. Their order and widths must follow the format
// string of the same row in the table: "Qhffff" is the 64-bit time, a 16-bit integer and four
// floats.
struct PACKED_THR {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    int16_t throttle_in;
    float throttle_out;
    float desired_speed;
    float speed;
    float accel_x;
} __attribute__((packed));

struct PACKED_NTUN {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    float wp_distance;
    float wp_bearing;
    float nav_bearing;
    uint16_t yaw;
    float xtrack_error;
} __attribute__((packed));

struct PACKED_STER {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    int16_t steering_in;
    float steering_out;
    float desired_lat_accel;
    float lat_accel;
    float desired_turn_rate;
    float turn_rate;
} __attribute__((packed));

struct PACKED_GUIP {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t type;
    float pos_target_x, pos_target_y, pos_target_z;
    float vel_target_x, vel_target_y, vel_target_z;
} __attribute__((packed));

// The sizes catch a changed field or lost packing at build time. THR is 3 header bytes, 8 for the
// time, 2 for the input and 4 times 4 for the floats, 29 together; GUIP is 3 + 8 + 1 + 24 = 36.
static_assert(sizeof(PACKED_THR) == 29, "THR length");
static_assert(sizeof(PACKED_NTUN) == 29, "NTUN length");
static_assert(sizeof(PACKED_STER) == 33, "STER length");
static_assert(sizeof(PACKED_GUIP) == 36, "GUIP length");

// Works for any record that begins with these four members. The time is taken here, before the
// caller fills in the values.
template <typename P> void fill_header(P &pkt, uint8_t id)
{
    pkt.head1 = 0xA3;
    pkt.head2 = 0x95;
    pkt.msgid = id;
    pkt.time_us = HK_HAL::micros64();
}

constexpr float DEG_PER_RAD = 57.29578f;

} // namespace

// Each of the vehicle's own rows gives id, length, name, format, column labels, units and
// multipliers. The last four must agree column by column: THR has six format letters, six labels,
// six units and six multipliers. A new field therefore changes the struct, its length check and
// all four strings.
const LogStructure Trakon::log_structure[] = {
    LOG_CORE_STRUCTURES,
    LOG_COMMON_STRUCTURES,
    LOG_SCHEDULER_STRUCTURES,
    LOG_MONITOR_STRUCTURES,
    LOG_INS_STRUCTURES,
    LOG_BARO_STRUCTURES,
    LOG_AIRSPEED_STRUCTURE,
    LOG_OPTFLOW_STRUCTURE,
    LOG_VISUALODOM_STRUCTURES,
    LOG_GPS_STRUCTURES,
    LOG_COMPASS_STRUCTURES,
    LOG_AHRS_STRUCTURES,
    LOG_DAL_STRUCTURES,
    LOG_EKF3_STRUCTURES,
    LOG_EKFGSF_STRUCTURES,
    LOG_GCS_STRUCTURES,
    LOG_BATTERY_STRUCTURES,
    LOG_RANGEFINDER_STRUCTURES,
    LOG_RPM_STRUCTURE,
    LOG_WHEELENCODER_STRUCTURE,
    LOG_FENCE_STRUCTURE,
    LOG_SIMPLE_AVOID_STRUCTURE,
    LOG_OA_STRUCTURES,
    LOG_PRECLAND_STRUCTURE
    {HK_Arming::LOG_ARM_DISARM_MSG, HK_Arming::LOG_ARM_DISARM_LEN, "ARM", "QBIBB",
     "TimeUS,ArmState,ArmChecks,Forced,Method", "s----", "F----", false},
    {LOG_THR_MSG, sizeof(PACKED_THR), "THR", "Qhffff", "TimeUS,ThrIn,ThrOut,DesSpeed,Speed,AccX",
     "s--nno", "F--000", false},
    {LOG_NTUN_MSG, sizeof(PACKED_NTUN), "NTUN", "QfffHf", "TimeUS,WpDist,WpBrg,DesYaw,Yaw,XTrack",
     "smhhhm", "F000B0", false},
    {LOG_STEERING_MSG, sizeof(PACKED_STER), "STER", "Qhfffff",
     "TimeUS,SteerIn,SteerOut,DesLatAcc,LatAcc,DesTurnRate,TurnRate", "s--ookk", "F--0000", false},
    {LOG_GUIDEDTARGET_MSG, sizeof(PACKED_GUIP), "GUIP", "QBffffff", "TimeUS,Type,pX,pY,pZ,vX,vY,vZ",
     "s-mmmnnn", "F-000000", false},
    {HK_Camera_Backend::LOG_CAMERA_MSG, HK_Camera_Backend::LOG_CAMERA_LEN, "CAM", "QBHIHLLeeeccC",
     "TimeUS,I,Img,GPSTime,GPSWeek,Lat,Lng,Alt,RelAlt,GPSAlt,R,P,Y", "s#---DUmmmddh",
     "F----GGBBBBBB", false},
    {HK_Camera_Backend::LOG_TRIGGER_MSG, HK_Camera_Backend::LOG_CAMERA_LEN, "TRIG", "QBHIHLLeeeccC",
     "TimeUS,I,Img,GPSTime,GPSWeek,Lat,Lng,Alt,RelAlt,GPSAlt,R,P,Y", "s#---DUmmmddh",
     "F----GGBBBBBB", false},
};
// Worked out from the table, so added rows are counted by themselves; the 8-bit type limits the
// table to 255 rows.
const uint8_t Trakon::log_structure_count =
    uint8_t(sizeof(log_structure) / sizeof(log_structure[0]));

void Trakon::Log_Write_Throttle()
{
    PACKED_THR pkt{};
    fill_header(pkt, LOG_THR_MSG);
    // A channel not yet assigned logs as 0, the same as a centred input.
    pkt.throttle_in = _channel_throttle != nullptr ? _channel_throttle->get_control_in() : 0;
    pkt.throttle_out = motors.get_throttle();
    // With speed control inactive the target is written as 0, not as the last target left in the
    // controller.
    pkt.desired_speed = control.speed_control_active() ? control.get_desired_speed() : 0.0f;
    float speed = 0.0f;
    // NaN marks a speed that is not known, so it cannot be mistaken for a vehicle standing still.
    pkt.speed = control.get_forward_speed(speed) ? speed : HK_Logger::quiet_nanf();
    pkt.accel_x = _sensor_chips_absent ? 0.0f : ins.get_accel().x;
    (void)logger.WriteBlock(&pkt, sizeof(pkt));
}

void Trakon::Log_Write_Nav_Tuning()
{
    PACKED_NTUN pkt{};
    fill_header(pkt, LOG_NTUN_MSG);
    pkt.wp_distance = _control_mode->get_distance_to_destination();
    pkt.wp_bearing = _control_mode->wp_bearing();
    pkt.nav_bearing = _control_mode->nav_bearing();
    // Yaw is written as unsigned centidegrees, so negative angles are moved up by one turn. -0.5
    // rad is about -2865 and becomes 33135, which fits 16 bits; the cast of a negative float would
    // not be defined.
    float yaw_cd = ahrs_yaw_rad() * DEG_PER_RAD * 100.0f;
    if (yaw_cd < 0.0f) {
        yaw_cd += 36000.0f;
    }
    pkt.yaw = uint16_t(yaw_cd);
    pkt.xtrack_error = _control_mode->crosstrack_error();
    (void)logger.WriteBlock(&pkt, sizeof(pkt));
}

void Trakon::Log_Write_Steering()
{
    PACKED_STER pkt{};
    fill_header(pkt, LOG_STEERING_MSG);
    pkt.steering_in = _channel_steer != nullptr ? _channel_steer->get_control_in() : 0;
    pkt.steering_out = motors.get_steering();
    pkt.desired_lat_accel = _control_mode->get_desired_lat_accel();
    float lat_accel = 0.0f;
    // As in the throttle record, NaN means that no lateral acceleration is available.
    pkt.lat_accel = control.get_lat_accel(lat_accel) ? lat_accel : HK_Logger::quiet_nanf();
    pkt.desired_turn_rate = control.get_desired_turn_rate() * DEG_PER_RAD;
    // The turn rate is about the earth's vertical, and both rates are turned from radians into
    // degrees per second so that they can be compared directly.
    pkt.turn_rate = ahrs_yaw_rate_earth() * DEG_PER_RAD;
    (void)logger.WriteBlock(&pkt, sizeof(pkt));
}

void Trakon::Log_Write_Vehicle_Startup_Messages()
{
    // The mode is written with the reason it was entered for, so _control_mode must be set before
    // this runs.
    logger.Write_Mode(uint8_t(_control_mode->mode_number()), _mode_reason);
    gps.Write_HK_Logger_Log_Startup_messages();
    ahrs.Log_Write_Home_And_Origin();
}

void Trakon::Log_Write_GuidedTarget(uint8_t type, const Vector3<float> &pos_target,
                                    const Vector3<float> &vel_target)
{
    PACKED_GUIP pkt{};
    fill_header(pkt, LOG_GUIDEDTARGET_MSG);
    // The type is stored as given and both vectors are written whatever it is, so a reader needs
    // the type to tell which target applies.
    pkt.type = type;
    pkt.pos_target_x = pos_target.x;
    pkt.pos_target_y = pos_target.y;
    pkt.pos_target_z = pos_target.z;
    pkt.vel_target_x = vel_target.x;
    pkt.vel_target_y = vel_target.y;
    pkt.vel_target_z = vel_target.z;
    (void)logger.WriteBlock(&pkt, sizeof(pkt));
}

void Trakon::Log_Write_Attitude()
{
    // The balance bot's desired pitch as the pitch target, centidegrees.
    const Vector3<float> targets(0.0f, control.get_desired_pitch() * DEG_PER_RAD * 100.0f, 0.0f);
    ahrs.Write_Attitude(targets);
    ahrs.Log_Write();
    logger.Write_PID(LOG_PIDS_MSG, control.get_steering_rate_pid_info());
    logger.Write_PID(LOG_PIDA_MSG, control.get_throttle_speed_pid_info());
    // The pitch controller's record is written for balance bots only, and the heel and sail
    // records only with a sailboat enabled; other vehicles spend no log space on them.
    if (is_balancebot()) {
        logger.Write_PID(LOG_PIDP_MSG, control.get_pitch_to_throttle_pid_info());
    }
    if (sailboat.enabled()) {
        logger.Write_PID(LOG_PIDR_MSG, control.get_sailboat_heel_pid_info());
        Log_Write_Sail();
    }
}

void Trakon::read_rangefinders()
{
    // The sensors are updated first, so the depth record sees this pass's readings and their
    // times.
    rangefinder.update();
    Log_Write_Depth();
}

void Trakon::Log_Write_Depth()
{
    if (!is_boat() || !rangefinder.has_orientation(ROTATION_PITCH_270)) {
        return;
    }
    Location loc;
    // Without a position the depth is still logged, with a default Location in place of the real
    // one.
    if (!ahrs.get_location(loc)) {
        loc = Location();
    }
    bool fresh = false;
    // The second bound protects _depth_last_reading_ms, which is indexed by the sensor number.
    for (uint8_t i = 0; i < rangefinder.num_sensors() && i < RangeFinder::MAX_INSTANCES; i++) {
        const HK_RangeFinder_Backend *b = rangefinder.get_backend(i);
        // A sensor is passed over when it is missing, points another way, has no data or still
        // shows the reading already logged. At 50 passes a second and one reading a second, 49 of
        // 50 passes stop here.
        if (b == nullptr || b->orientation() != ROTATION_PITCH_270 || !b->has_data() ||
            b->last_reading_ms() == _depth_last_reading_ms[i]) {
            continue;
        }
        // The time is remembered per sensor, so a fast sounder does not hide a new reading of a
        // slow one.
        _depth_last_reading_ms[i] = b->last_reading_ms();
        fresh = true;
        float temp_c = 0.0f;
        // A sensor without a temperature logs 0, which in the record looks the same as a measured
        // 0 degrees.
        if (!b->get_temp(temp_c)) {
            temp_c = 0.0f;
        }
        logger.Write("DPTH", "TimeUS,Inst,Lat,Lng,Depth,Temp", "s#DUmO", "F-GG00", "QBLLff",
                     HK_HAL::micros64(), unsigned(i), loc.lat, loc.lng, double(b->distance()),
                     double(temp_c));
    }
    // Once per new reading: the task runs at 50 Hz, a sounder may report
    // once a second, and a radio link has no room to repeat a depth.
    if (fresh) {
        // One message covers the pass, even when several sensors had new readings.
        gcs_front.send_message(MSG_WATER_DEPTH);
    }
}

void Trakon::Log_Write_Sail()
{
    // Log_Write_Attitude() tests this too; the test here keeps the function harmless for a direct
    // call.
    if (!sailboat.enabled()) {
        return;
    }
    // Tack and the filtered apparent wind the tack is decided from, when
    // there is a vane.
    const bool vane = windvane.enabled();
    // Without a vane the threshold is NaN while the tack column below reads 0, so the NaN is what
    // tells a missing vane from a real tack of 0. A threshold of 0.7 rad is logged as about 40.1
    // degrees.
    const float tack_threshold_deg =
        vane ? windvane.get_tack_direction_rad() * DEG_PER_RAD : HK_Logger::quiet_nanf();
    logger.Write(
        "SAIL", "TimeUS,Tack,TackThr,MainOut,WingOut,MastRotOut,VMG", "s-d%%%n", "F000000",
        "QBfffff", HK_HAL::micros64(), unsigned(vane && windvane.get_current_tack() ? 1U : 0U),
        double(tack_threshold_deg), double(motors.get_mainsail()), double(motors.get_wingsail()),
        double(motors.get_mast_rotation()), double(sailboat.get_VMG()));
}
