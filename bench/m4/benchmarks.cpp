// The benchmark table of the Cortex-M4F harness and the image's main.
//
// Each row calls firmware code from the arm build's libraries once per
// run. Inputs and the objects under test live in the global `bench`
// record, which the compiler must assume anything may change, and results
// are stored back into it, so no call can be folded away or hoisted out of
// the measuring loop.
//
// To add a benchmark: add one row to BENCHMARKS (a name and a lambda that
// makes one call), and if it needs inputs or state, a member of BenchState
// set up in its constructor.
#include <cmath>
#include <cstring>
#include <cstdint>

#include "bench/m4/HK_BenchBoard.hpp"
#include "bench/m4/HK_BenchKernel.hpp"
#include "bench/m4/HK_BenchRunner.hpp"
#include "bench/m4/HK_Semihost.hpp"
#include "board_port/DshotFrame.hpp"
// ---- CAN forwarding (begin)
#include "can/HK_CANManager.hpp"
#include "hal/HAL.hpp"
// ---- CAN forwarding (end)
// ---- DroneCAN transport (begin)
#include "dronecan/uavcan/equipment/gnss/Fix2.hpp"
#include "platform/dronecan/CanardCore.hpp"
// ---- DroneCAN transport (end)
// ---- PiccoloCAN (begin)
#include "can/HK_PiccoloCAN.hpp"
// ---- PiccoloCAN (end)
// ---- DroneCAN node (begin)
#include "can/HK_DroneCAN.hpp"
#include "hal/RCOutput.hpp"
#include "io/esc_telem/HK_ESC_Telem.hpp"
// ---- DroneCAN node (end)
#include "core/control/KinematicShaping.hpp"
#include "core/control/QV_PID.hpp"
#include "core/control/SCurve.hpp"
#include "core/filter/LowPassFilter2p.hpp"
#include "core/filter/NotchFilter.hpp"
#include "core/logger/HK_LogFormat.hpp"
#include "core/mainloop/JitterCorrection.hpp"
#include "core/math/HK_CRC.hpp"
#include "core/math/Matrix3.hpp"
#include "core/math/QuaternionT.hpp"
#include "core/math/Rotation.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"
#include "core/math/Vector3.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "estimation/ahrs/HK_AHRS_Sensors.hpp"
// ---- GSF yaw estimator (begin)
#include "estimation/ekf3/EKFGSF_yaw.hpp"
// ---- GSF yaw estimator (end)
#include "estimation/ekf3/NavEKF3_CovPredict.hpp"
#include "estimation/ekf3/NavEKF3_ObsModels.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"
#include "io/rcprotocol/HK_RCProtocolServices.hpp"
#include "io/srv/SRV_Channels.hpp"
#include "platform/mavlink/HK_MAVLinkSigning.hpp"
#include "platform/serial/HK_Channel.hpp"
#include "sensors/declination/HK_Declination.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"
#include "sensors/imu/HK_InertialSensor_Backend.hpp"
// ---- compass (begin)
#include "sensors/compass/HK_Compass.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"
// ---- compass (end)
// ---- GPS (begin)
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/gps/HK_GPS_UBLOX.hpp"
// ---- GPS (end)
// ---- rangefinder (begin)
#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/Empty/Empty_UARTDriver.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Benewake.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Benewake_CAN.hpp"
#include "sensors/rangefinder/RangeFinder.hpp"
// ---- rangefinder (end)
// ---- compass calibration (begin)
#include "sensors/compass/CompassCalibrator.hpp"
// ---- compass calibration (end)
// ---- airspeed (begin)
#include "hal/Empty/Empty_UARTDriver.hpp"
#include "hal/HK_HAL_System.hpp"
#include "sensors/airspeed/HK_Airspeed.hpp"
#include "sensors/airspeed/HK_Airspeed_Backend.hpp"
#include "sensors/airspeed/HK_Airspeed_NMEA.hpp"
#include "sensors/opticalflow/HK_OpticalFlow.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_CXOF.hpp"
// ---- visual odometry (begin)
#include "sensors/visualodom/HK_VisualOdom.hpp"
// ---- visual odometry (end)
#include "sensors/windvane/HK_WindVane.hpp"
#include "sensors/windvane/HK_WindVane_NMEA.hpp"
// ---- airspeed (end)
// --- barometers ---
#include "sensors/baro/HK_Baro_BMP280.hpp"
// --- end barometers ---
#include "sensors/rpm/HK_RpmPulseCounter.hpp"
#include "sensors/wheelencoder/HK_QuadratureDecoder.hpp"
#include "vehicle/HK_MotorsUGV.hpp"
#include "gcs/frsky/HK_Frsky_SPort_Passthrough.hpp"
#include "gcs/rctelem/HK_GHST_Telem.hpp"
// ---- MAVLink routing (begin)
#include "gcs/MAVLink_routing.hpp"
// ---- MAVLink routing (end)
// ---- ground-station send cycle (begin)
#include "core/mainloop/HK_SerialManager.hpp"
#include "gcs/GCS.hpp"
#include "gcs/GCS_MAVLINK.hpp"
#include "hal/HK_HAL_System.hpp"

#include <new>
// ---- ground-station send cycle (end)
#include "vehicle/control/VT_AttitudeControl.hpp"
#include "vehicle/control/VT_PosControl.hpp"
#include "vehicle/control/VT_WPNav_OA.hpp"
// ---- SmartRTL (begin)
#include "vehicle/smartrtl/HK_SmartRTL.hpp"
// ---- SmartRTL (end)
// ---- precland (begin)
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "vehicle/precland/QV_PrecLand.hpp"
// ---- precland (end)
// ---- path planner (begin)
#include "vehicle/pathplanner/HK_OAPathPlanner.hpp"
// ---- path planner (end)
#include "vehicle/avoidance/QV_Avoid.hpp"
#include "vehicle/fence/QV_Fence.hpp"
#include "storage/StorageManager.hpp"

#include <cstring>
#include "core/common/HK_LocationContext.hpp"

namespace {

// Row labels of the fixed rotations, in enumeration order.
const char *const ROTATION_NAMES[] = {
    "NONE",
    "YAW_45",
    "YAW_90",
    "YAW_135",
    "YAW_180",
    "YAW_225",
    "YAW_270",
    "YAW_315",
    "ROLL_180",
    "ROLL_180_YAW_45",
    "ROLL_180_YAW_90",
    "ROLL_180_YAW_135",
    "PITCH_180",
    "ROLL_180_YAW_225",
    "ROLL_180_YAW_270",
    "ROLL_180_YAW_315",
    "ROLL_90",
    "ROLL_90_YAW_45",
    "ROLL_90_YAW_90",
    "ROLL_90_YAW_135",
    "ROLL_270",
    "ROLL_270_YAW_45",
    "ROLL_270_YAW_90",
    "ROLL_270_YAW_135",
    "PITCH_90",
    "PITCH_270",
    "PITCH_180_YAW_90",
    "PITCH_180_YAW_270",
    "ROLL_90_PITCH_90",
    "ROLL_180_PITCH_90",
    "ROLL_270_PITCH_90",
    "ROLL_90_PITCH_180",
    "ROLL_270_PITCH_180",
    "ROLL_90_PITCH_270",
    "ROLL_180_PITCH_270",
    "ROLL_270_PITCH_270",
    "ROLL_90_PITCH_180_YAW_90",
    "ROLL_90_YAW_270",
    "ROLL_90_PITCH_68_YAW_293",
    "PITCH_315",
    "ROLL_90_PITCH_315",
    "PITCH_7",
    "ROLL_45",
    "ROLL_315",
};
static_assert(sizeof(ROTATION_NAMES) / sizeof(ROTATION_NAMES[0]) == ROTATION_MAX,
              "one label per fixed rotation");

constexpr float LOOP_RATE_HZ = 400.0f; // main loop and control rate
constexpr float LOOP_DT_S = 1.0f / LOOP_RATE_HZ;
constexpr float IMU_RATE_HZ = 1000.0f; // sensor filter rate
constexpr uint32_t CRC_BLOCK_BYTES = 1024;

// The RC front end's clock and settings for the benchmark: time moves on
// by one frame period per frame, all protocols enabled, no options.
class RcBenchServices : public HK_RCProtocolServices {
public:
    uint32_t now_us = 1000000;
    uint32_t protocols = 1;
    uint32_t micros() override { return now_us; }
    uint32_t millis() override { return now_us / 1000U; }
    uint32_t rc_protocols() override { return protocols; }
    uint32_t rc_options() override { return 0; }
    [[noreturn]] void panic(const char *) override
    {
        for (;;) {
        }
    }
};

// The DCM's inputs: a level, slowly turning IMU at the 400 Hz loop, a
// compass sample and a new 3-D GPS fix (5 m/s north-east) at every call,
// so each call takes the estimator's longest path.
class DcmBenchSensors : public HK_AHRS_Sensors {
public:
    DcmBenchSensors()
    {
        set.gyro_count = set.accel_count = 1;
        set.loop_rate_hz = 400;
        set.loop_delta_t_s = 0.0025f;
        imu.gyro_rad_s = Vector3<float>(0.001f, -0.002f, 0.05f);
        imu.accel_m_s2 = Vector3<float>(0.1f, -0.05f, -9.8f);
        imu.delta_angle_rad = imu.gyro_rad_s * 0.0025f;
        imu.delta_velocity_m_s = imu.accel_m_s2 * 0.0025f;
        imu.delta_angle_dt_s = imu.delta_velocity_dt_s = 0.0025f;
        imu.delta_angle_ok = imu.delta_velocity_ok = true;
        imu.gyro_healthy = imu.accel_healthy = imu.use_gyro = imu.use_accel = true;
        cset.enabled = cset.available = cset.use_for_yaw = true;
        cset.count = 1;
        cset.declination_rad = 0.2f;
        mag.healthy = mag.use_for_yaw = true;
        mag.field_mgauss = Vector3<float>(230.0f, 50.0f, -520.0f);
        fix.status = GPS_FIX_3D;
        fix.num_sats = 12;
        fix.location.lat = -353600000;
        fix.location.lng = 1491700000;
        fix.ground_speed_m_s = 5.0f;
        fix.ground_course_deg = 45.0f;
        fix.velocity_ned_m_s = Vector3<float>(3.5355f, 3.5355f, 0.0f);
    }
    // The next call's samples: 10 ms of compass, 200 ms of GPS on.
    void advance()
    {
        mag.last_update_us += 10000;
        fix.last_fix_ms += 200;
    }
    ImuSet set;
    Imu imu;
    CompassSet cset;
    Compass mag;
    Gps fix;

    ImuSet ins_set() const override { return set; }
    Imu ins(uint8_t i) const override { return i == 0 ? imu : Imu(); }
    void ins_update() override {}
    void ins_wait_for_sample() override {}
    void ins_set_board_orientation(Rotation) override {}
    uint8_t baro_count() const override { return 1; }
    uint8_t baro_primary() const override { return 0; }
    Baro baro(uint8_t) const override { return Baro(); }
    float baro_climb_rate_m_s() override { return 0.0f; }
    float baro_eas2tas() override { return 1.0f; }
    void baro_update_calibration() override {}
    CompassSet compass_set() const override { return cset; }
    Compass compass(uint8_t i) const override { return i == 0 ? mag : Compass(); }
    bool compass_read() override { return true; }
    float compass_heading_rad(const Matrix3<float> &) const override { return 0.3f; }
    void compass_set_board_orientation(Rotation) override {}
    uint8_t gps_count() const override { return 1; }
    uint8_t gps_primary() const override { return 0; }
    Gps gps(uint8_t i) const override { return i == 0 ? fix : Gps(); }
};

// One SBUS frame (sixteen channels at raw 992) and one CRSF RC frame
// (sixteen channels at raw 992), as the receivers send them.
void build_rc_frames(uint8_t sbus[25], uint8_t crsf[26])
{
    uint8_t packed[22] = {};
    for (unsigned ch = 0; ch < 16; ch++) {
        for (unsigned bit = 0; bit < 11; bit++) {
            if ((992u >> bit) & 1u) {
                const unsigned pos = ch * 11 + bit;
                packed[pos / 8] = uint8_t(packed[pos / 8] | (1u << (pos % 8)));
            }
        }
    }
    sbus[0] = 0x0F;
    for (unsigned i = 0; i < 22; i++) {
        sbus[1 + i] = packed[i];
        crsf[3 + i] = packed[i];
    }
    sbus[23] = 0;
    sbus[24] = 0;
    crsf[0] = 0xC8;
    crsf[1] = 24;
    crsf[2] = 0x16;
    crsf[25] = crc8_dvb_s2_update(0, &crsf[2], 23);
}

} // namespace

// Inputs, objects under test and outputs. External linkage on purpose: the
// optimiser cannot prove the values constant.
struct BenchState {
    BenchState();

    // Values the rows load and store. They come first on purpose: a VLDR
    // reaches only 1020 bytes past the record's address, so a value placed
    // behind the objects below would add an address instruction to its
    // row's count.

    // Math: an accelerometer-like vector, a tilted attitude, a small
    // rotation step.
    Vector3<float> v{0.1f, -0.2f, 9.8f};
    Vector3<float> v_out;
    Quaternion q{0.9f, 0.1f, -0.2f, 0.3f};
    Quaternion q_step;
    Quaternion q_out;
    Vector3<float> euler_out;
    Matrix3<float> m;

    float x = 0.7f;
    float y = -1.3f;
    float out = 0.0f;
    Vector3<float> out_vec;

    // PID: stepped at the loop rate towards a target it does not reach.
    float target = 2.0f;
    float measurement = 1.5f;

    // sqrt_controller: an error beyond the proportional band
    // (second_ord_lim / p² = 1.25), where the square-root law applies.
    float error = 3.0f;

    // S-curve targets: they add up step after step, as a step only adds
    // into them.
    Vector3<float> target_pos;
    Vector3<float> target_vel;
    Vector3<float> target_accel;

    uint32_t crc = 0;
    uint64_t remote_us = 1000000; // jitter correction: a sample every call
    uint64_t corrected_us = 0;
    float value = -1234.5678f; // printed by the printing engine
    float lat_deg = -35.36f;   // magnetic model lookup, near the default home
    float lon_deg = 149.17f;
    float declination_deg = 0.0f;
    float inclination_deg = 0.0f;
    int length = 0;
    // Mixer demands: a right turn at 60 % throttle, moving at 2 m/s (above
    // the steering's speed-scaling base).
    float steering_cd = 2000.0f;
    float throttle_pct = 60.0f;
    float ground_speed_m_s = 2.0f;
    // IMU samples: a slow turn, the vehicle nearly level.
    Vector3f gyro_rad_s{0.01f, -0.02f, 0.03f};
    Vector3f accel_m_s2{0.3f, -0.2f, -9.7f};
    // --- barometers ---
    // BMP280 compensation: the datasheet's worked example.
    HK_Baro_BMP280::Calibration bmp280_cal{27504, 26435, -1000, 36477, -10685, 3024,
                                           2855,  140,   -7,    15500, -14600, 6000};
    int32_t bmp280_adc_t = 519888;
    int32_t bmp280_adc_p = 415148;
    int32_t bmp280_temp_cdeg = 0;
    uint32_t bmp280_pressure_q8 = 0;
    // --- end barometers ---

    // Objects under test and buffers.

    // Filters at the sensor rate, fed a constant sample (the same path on
    // every call once the first call has started them).
    LowPassFilter2p<float> lpf2p{IMU_RATE_HZ, 20.0f};
    LowPassFilter2p<Vector3<float>> lpf2p_vec{IMU_RATE_HZ, 20.0f};
    NotchFilter<float> notch;
    NotchFilter<Vector3<float>> notch_vec;

    // A speed-controller-like PID with every filter and the slew limiter on.
    QV_PID pid{0.2f, 0.2f, 0.01f, 0.2f, 1.0f, 10.0f, 10.0f, 10.0f, 50.0f, 1.0f, 0.05f};

    // S-curve: the current leg of a mission, 10 km along x, driven at the
    // loop rate and placed in its cruise phase, with a finished previous
    // leg and a planned next one (fast waypoints on).
    SCurve leg_prev;
    SCurve leg;
    SCurve leg_next;

    // A GPS-like link: 500 ms of lag at most, relearnt every 100 samples.
    JitterCorrection jitter{500, 100};

    char text[32] = {};                  // printing engine output
    uint8_t record[64] = {};             // log record: time and six floats
    uint8_t block[CRC_BLOCK_BYTES] = {}; // checksums: 1 KB of varied bytes
    uint16_t width_us = 1500;            // DShot frame: width in, burst buffer out
    uint32_t dshot_buffer[19 * 4] = {};

    // RC input: a front end locked on SBUS (bytes at 100000 baud) and one
    // locked on CRSF (416666 baud), fed one whole frame per call.
    uint8_t sbus_frame[25] = {};
    uint8_t crsf_frame[26] = {};
    RcBenchServices rc_services;
    HK_RCProtocol *rc = nullptr;
    uint16_t rc_values[18] = {};
    // GHST telemetry: the decoder's frame record (address, length, type,
    // 10-byte payload).
    uint8_t ghost_frame[13] = {};
    // Edge handlers (interrupt context): a wheel encoder whose channel A
    // toggles on every call (one step each), and an RPM pin with a pulse
    // every 10 ms.
    HK_QuadratureDecoder quadrature;
    uint32_t edge_us = 0;
    bool channel_a = false;
    HK_RpmPulseCounter rpm_pulses;
    // The AHRS over fixed inputs, for one DCM update per call.
    DcmBenchSensors dcm_sensors;
    HK_AHRS ahrs{dcm_sensors};
    // Frame signing: a signing state with a fixed key, and one frame
    // (header, payload, checksum) long enough for a 255-byte payload.
    mavlink_signing_t signing = {};
    uint8_t frame[MAVLINK_CORE_HEADER_LEN + 1 + 255 + 2] = {};
    uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN] = {};
};

// One frame through a front end, 7 ms after the previous one.
void rc_feed(HK_RCProtocol &rc, RcBenchServices &clock, const uint8_t *frame, uint8_t n,
             uint32_t baud)
{
    clock.now_us += 7000;
    for (uint8_t i = 0; i < n; i++) {
        rc.process_byte(frame[i], baud);
    }
}

BenchState::BenchState()
{
    q.normalize();
    q_step.from_axis_angle(Vector3<float>(0.001f, -0.002f, 0.0005f));
    m.from_euler(0.1f, 0.2f, 0.3f);
    float A = 0.0f;
    float Q = 0.0f;
    NotchFilter<float>::calculate_A_and_Q(80.0f, 40.0f, 40.0f, A, Q);
    notch.init_with_A_and_Q(IMU_RATE_HZ, 80.0f, A, Q);
    notch_vec.init_with_A_and_Q(IMU_RATE_HZ, 80.0f, A, Q);

    // Limits: 5 m/s horizontally, 2.5 up, 1.5 down, 2 and 1 m/s², snap 50
    // m/s⁴, jerk 5 m/s³. The cruise phase starts a few seconds in and lasts
    // far beyond the 250 s the most calls of one row drive.
    const Vector3<float> start(-30.0f, 0.0f, 0.0f);
    const Vector3<float> corner(0.0f, 0.0f, 0.0f);
    const Vector3<float> turn(10000.0f, 0.0f, 0.0f);
    const Vector3<float> end(10000.0f, 30.0f, 0.0f);
    leg_prev.calculate_track(start, corner, 5.0f, 2.5f, 1.5f, 2.0f, 1.0f, 50.0f, 5.0f);
    leg.calculate_track(corner, turn, 5.0f, 2.5f, 1.5f, 2.0f, 1.0f, 50.0f, 5.0f);
    leg_next.calculate_track(turn, end, 5.0f, 2.5f, 1.5f, 2.0f, 1.0f, 50.0f, 5.0f);
    leg_prev.advance_time(1000.0f);
    leg.advance_time(20.0f);

    for (uint32_t i = 0; i < CRC_BLOCK_BYTES; ++i) {
        block[i] = static_cast<uint8_t>(i * 31u + 7u);
    }

    build_rc_frames(sbus_frame, crsf_frame);

    for (uint8_t i = 0; i < sizeof(signing.secret_key); ++i) {
        signing.secret_key[i] = static_cast<uint8_t>(i * 13u + 5u);
    }
    signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    signing.link_id = 1;
    signing.timestamp = 28399680000000ull;
    for (uint32_t i = 0; i < sizeof(frame); ++i) {
        frame[i] = static_cast<uint8_t>(i * 17u + 3u);
    }
}

namespace {

// A vehicle for the GHST telemetry rows: fixed readings, the clock the row
// advances by one 250 Hz link frame each call.
class GhostBenchState final : public HK_RCTelemetryState {
public:
    uint32_t now_ms = 0;
    uint32_t millis() override { return now_ms; }
    bool armed() override { return false; }
    uint32_t rc_options() override { return 0; }
    bool rc_input_port_assigned() override { return true; }
    const char *firmware_string() override { return "Halvtrak V4.5.7 (bench)"; }
    const char *frame_string() override { return nullptr; }
    bool sensor_flags(uint32_t &p, uint32_t &e, uint32_t &h) override
    {
        p = e = h = 0x3Fu;
        return true;
    }
    Variances variances() override { return Variances{}; }
    float heading_deg() override { return 123.4f; }
    float baro_altitude_m() override { return 12.6f; }
    Battery battery() override { return Battery{12.6f, true, 5.2f, true, 1234.0f}; }
    float board_voltage_v() override { return 5.0f; }
    Gps gps() override { return Gps{3, -350000000, 1490000000, 58000, 4.2f, 87.5f, 12}; }
    Home home() override { return Home{true, 1234.5f, 9000}; }
    GhostLink ghost_link() override { return GhostLink{true, true, true, true, true, 5, 55}; }
    void send_text(uint8_t, const char *) override {}
};

GhostBenchState &ghost_bench()
{
    static GhostBenchState state;
    static bool started = false;
    if (!started) {
        started = true;
        HK_GHST_Telem::install(&state);
        (void)HK_GHST_Telem::process_frame(HK_GHST_Telem::TYPE_LINK_STATS);
    }
    return state;
}

// The SPort passthrough on external data (as an FPort receiver fetches
// it) over the same vehicle, set up at its first, unmeasured call.
HK_Frsky_SPort_Passthrough &passthrough_bench()
{
    static HK_Frsky_Parameters params;
    static HK_Frsky_SPort_Passthrough pass(nullptr, ghost_bench(), params, true);
    static bool started = false;
    if (!started) {
        started = true;
        pass.setup();
    }
    return pass;
}

} // namespace

BenchState bench;

namespace {

// The front end, locked on protocol p (SBUS or CRSF) on first use: the
// rows' first, unmeasured call sets it up. CRSF, GHST and SRXL2 exist once,
// so both rows share one front end: enabling only the next row's protocol
// unlocks the previous one at its first byte.
void rc_lock(HK_RCProtocol::rcprotocol_t p)
{
    static HK_RCProtocol frontend(bench.rc_services);
    if (bench.rc == nullptr) {
        frontend.init();
        bench.rc = &frontend;
    }
    if (frontend.protocol_detected() == p) {
        return;
    }
    bench.rc_services.protocols = 1u << (p + 1);
    for (int i = 0; i < 3; i++) {
        if (p == HK_RCProtocol::SBUS) {
            rc_feed(frontend, bench.rc_services, bench.sbus_frame, 25, 100000);
        } else {
            rc_feed(frontend, bench.rc_services, bench.crsf_frame, 26, 416666);
        }
    }
}

// The outputs: one SRV_Channels (a singleton) and the mixer on it, built
// on first use (the parameters' defaults, no board access at static
// construction). No output driver is installed: the board's driver writes
// the timers' compare registers, which this machine does not have, so the
// rows measure the output layer up to the driver's write calls.
class ArmedServices : public HK_MotorsUGV_Services {
public:
    bool soft_armed() override { return true; }
};

struct Outputs {
    SRV_Channels srv;
    ArmedServices services;
    HK_MotorsUGV motors{srv, services};
};

Outputs &outputs()
{
    static Outputs *o = nullptr;
    if (o == nullptr) {
        o = new Outputs();
    }
    return *o;
}

// A full board: sixteen outputs with functions of both scalings, each
// function given a value once so its outputs are calculated, not held.
// Angle: steering 26, throttle 70, left and right throttle 73/74, motors
// 33-36, wingsail 128, mast 137, tilt-like 4 and 16-18; range: 2, 11,
// mainsail 89.
constexpr int16_t SIXTEEN_FUNCTIONS[SRV_Channels::NUM_SERVO_CHANNELS] = {
    73, 26, 74, 70, 33, 34, 35, 36, 89, 128, 137, 4, 16, 17, 2, 11};

// Configures the outputs for a row: all sixteen (full) or the skid
// frame's two (left throttle on SERVO1, right on SERVO3), once per switch.
void outputs_for(bool full)
{
    static int8_t configured = -1;
    if (configured == int8_t(full)) {
        return;
    }
    Outputs &o = outputs();
    for (uint8_t i = 0; i < SRV_Channels::NUM_SERVO_CHANNELS; i++) {
        const bool used = full || i == 0 || i == 2;
        o.srv.channel(i).params().function = used ? SIXTEEN_FUNCTIONS[i] : int16_t(0);
    }
    o.srv.enable_aux_servos();
    if (configured < 0) {
        o.motors.init(0, nullptr);
    }
    for (uint8_t i = 0; i < SRV_Channels::NUM_SERVO_CHANNELS; i++) {
        SRV_Channels::set_output_scaled(SIXTEEN_FUNCTIONS[i], float(i) * 20.0f - 150.0f);
    }
    configured = int8_t(full);
}

// The inertial front end with two chip drivers that deliver samples only
// when a row hands them one, as a chip's bus thread would after reading
// its FIFO: each a gyro and an accel at 1600 Hz, mounted like the board's
// first IMU (roll 180, yaw 270). No logger and no lock (the semaphores
// are the kernel's, a row of their own).
constexpr uint16_t IMU_SAMPLE_RATE_HZ = 1600;
constexpr uint32_t IMU_SAMPLE_PERIOD_US = 1000000u / IMU_SAMPLE_RATE_HZ;
constexpr uint16_t INS_LOOP_RATE_HZ = 400;

class BenchImu : public HK_InertialSensor_Backend {
public:
    BenchImu(HK_InertialSensor &imu, uint32_t id) : HK_InertialSensor_Backend(imu), _id(id) {}

    bool deliver_on_accumulate = false;

    void start() override
    {
        (void)_imu.register_gyro(_gyro, IMU_SAMPLE_RATE_HZ, _id);
        (void)_imu.register_accel(_accel, IMU_SAMPLE_RATE_HZ, _id);
        _set_gyro_orientation(_gyro, ROTATION_ROLL_180_YAW_270);
        _set_accel_orientation(_accel, ROTATION_ROLL_180_YAW_270);
    }
    bool update() override
    {
        update_accel(_accel);
        update_gyro(_gyro);
        return true;
    }
    void accumulate() override
    {
        if (deliver_on_accumulate) {
            sample(Vector3f(0.01f, -0.02f, 0.03f), Vector3f(0.3f, -0.2f, -9.7f));
        }
    }
    // One gyro and one accel sample through the whole sample path.
    void sample(Vector3f gyro_rad_s, Vector3f accel_m_s2)
    {
        _rotate_and_correct_gyro(_gyro, gyro_rad_s);
        _rotate_and_correct_accel(_accel, accel_m_s2);
        _notify_new_gyro_raw_sample(_gyro, gyro_rad_s);
        _notify_new_accel_raw_sample(_accel, accel_m_s2);
    }

private:
    uint32_t _id;
    uint8_t _gyro = 0;
    uint8_t _accel = 0;
};

struct Ins {
    HK_InertialSensor ins;
    BenchImu *imu[2] = {};
};

// The front end, started on first use; with notch true, a harmonic notch
// set on the first IMU (the AHRS's primary gyro): harmonics 1, 2 and 3 of
// 80 Hz, 40 Hz wide, 40 dB; with notch false, none.
Ins &ins_for(bool notch)
{
    static Ins *s = nullptr;
    static bool notched = false;
    if (s == nullptr) {
        s = new Ins();
        for (uint8_t i = 0; i < 2; i++) {
            s->imu[i] = new BenchImu(s->ins, 0x100u + i);
            (void)s->ins._add_backend(s->imu[i]);
            s->imu[i]->start();
        }
        s->ins._gyro_cal_timing.set(0);
        s->ins.init(INS_LOOP_RATE_HZ);
    }
    if (notch && !notched) {
        HarmonicNotchFilterParams &p = s->ins.harmonic_notch(0).params_;
        p.set_enable(true);
        p.set_harmonics(0x7);
        p.set_center_freq_hz(80.0f);
        p.set_bandwidth_hz(40.0f);
        p.set_attenuation_dB(40.0f);
        s->ins.init(INS_LOOP_RATE_HZ);
        notched = true;
    }
    // Once allocated the notch set stays; rows without it switch it off.
    s->ins.harmonic_notch(0).params_.set_enable(notch);
    return *s;
}

// One 1600 Hz sample period on the clock, then a gyro and an accel sample
// of IMU i.
void ins_sample(Ins &s, uint8_t i)
{
    HK_BenchBoard::advance_us(IMU_SAMPLE_PERIOD_US);
    s.imu[i]->sample(bench.gyro_rad_s, bench.accel_m_s2);
}

// ---- compass (begin)
// One compass on state 0 with every correction on: chip rotation yaw 90,
// board orientation roll 180, offsets, scale 1.1, a full soft-iron
// matrix, motor compensation by 7.5 A of current and the range filter at
// 20 %. The samples alternate around a steady length, so the filter keeps
// accepting them.
struct CompassBenchCurrent : HK_CompassNeighbours {
    bool battery_current_a(float &current_a) const override
    {
        current_a = 7.5f;
        return true;
    }
};
struct CompassBenchDriver : HK_Compass_Backend {
    void read() override {}
    using HK_Compass_Backend::accumulate_sample;
};
struct CompassBench {
    CompassBenchCurrent current;
    Compass compass;
    CompassBenchDriver *driver = nullptr;
    Vector3f field{210.0f, -35.0f, 420.0f};
    uint32_t n = 0;
    CompassBench()
    {
        compass.set_neighbours(&current);
        compass.set_board_orientation(ROTATION_ROLL_180);
        Compass::mag_state &s = compass._state[0];
        s.rotation = ROTATION_YAW_90;
        s.offset.set(Vector3f(12.0f, -30.0f, 8.0f));
        s.scale_factor.set(1.1f);
        s.diagonals.set(Vector3f(1.05f, 0.97f, 1.02f));
        s.offdiagonals.set(Vector3f(0.01f, -0.02f, 0.015f));
        s.motor_compensation.set(Vector3f(1.5f, -0.5f, 2.0f));
        compass._motor_comp_type.set(Compass::COMPASS_MOT_COMP_CURRENT);
        compass._filter_range.set(20);
        driver = new CompassBenchDriver();
    }
};
// Built on the row's first (unmeasured) call and never destroyed: a
// static object with a destructor would need the exit-time registry.
CompassBench &compass_bench()
{
    static CompassBench *b = new CompassBench();
    return *b;
}
// ---- compass (end)

// ---- GPS (begin)
// A u-blox driver without a port on instance 0 of a front end of its own,
// fed one whole NAV-PVT frame per call (8 bytes of framing around the
// 92-byte payload: a 3-D fix of 14 satellites near -35 S 149 E with its
// accuracies and velocities). Two frames 200 ms apart in time of week
// alternate and the clock moves on 200 ms a call, so every call completes
// a new fix and runs the time-of-week tracking and its jitter correction.
struct GpsBench {
    static constexpr uint16_t PAYLOAD_LEN = 92;
    static constexpr uint16_t FRAME_LEN = PAYLOAD_LEN + 8;
    HK_GPS gps;
    HK_GPS_UBLOX *driver = nullptr;
    uint8_t frames[2][FRAME_LEN] = {};
    uint32_t n = 0;
    uint32_t fixes = 0;

    static void put32(uint8_t *p, uint32_t v)
    {
        for (uint8_t i = 0; i < 4; i++) {
            p[i] = uint8_t(v >> (8U * i));
        }
    }
    static void build(uint8_t *f, uint32_t itow_ms)
    {
        f[0] = 0xB5; // sync
        f[1] = 0x62;
        f[2] = 0x01; // class NAV
        f[3] = 0x07; // id PVT
        f[4] = uint8_t(PAYLOAD_LEN);
        f[5] = 0;
        uint8_t *p = f + 6;
        put32(p + 0, itow_ms);
        p[20] = 3;                           // fixType 3-D
        p[21] = 0x01;                        // flags: gnssFixOK
        p[23] = 14;                          // numSV
        put32(p + 24, uint32_t(1490000000)); // lon, 1e-7 deg
        put32(p + 28, uint32_t(-350000000)); // lat, 1e-7 deg
        put32(p + 32, 627000);               // height above the ellipsoid, mm
        put32(p + 36, 580000);               // above mean sea level, mm
        put32(p + 40, 300);                  // hAcc, mm
        put32(p + 44, 500);                  // vAcc, mm
        put32(p + 48, 120);                  // velN, mm/s
        put32(p + 52, uint32_t(-80));        // velE, mm/s
        put32(p + 56, 15);                   // velD, mm/s
        put32(p + 60, 144);                  // gSpeed, mm/s
        put32(p + 64, uint32_t(32630000));   // headMot, 1e-5 deg
        put32(p + 68, 50);                   // sAcc, mm/s
        p[76] = 144;                         // pDOP 1.44, low byte
        uint8_t a = 0;
        uint8_t b = 0;
        for (uint16_t i = 2; i < FRAME_LEN - 2; i++) {
            a = uint8_t(a + f[i]);
            b = uint8_t(b + a);
        }
        f[FRAME_LEN - 2] = a;
        f[FRAME_LEN - 1] = b;
    }
    GpsBench()
    {
        build(frames[0], 86400000u);
        build(frames[1], 86400200u);
        driver = new HK_GPS_UBLOX(gps, const_cast<HK_GPS::GPS_State &>(gps.get_state(0)), nullptr,
                                  HK_GPS::GPS_ROLE_NORMAL);
    }
};
// Built on the row's first (unmeasured) call and never destroyed.
GpsBench &gps_bench()
{
    static GpsBench *b = new GpsBench();
    return *b;
}
// ---- GPS (end)
// ---- rangefinder (begin)
// A TFmini's 100 Hz stream as one 50 Hz update finds it: a port that
// holds two 9-byte frames (3.00 m and 3.02 m) at every call.
struct RangeFinderBench {
    class Port : public Empty::UARTDriver {
    public:
        uint8_t frames[18] = {};
        uint8_t pos = 18;
        void refill() { pos = 0; }
        uint32_t txspace() override { return 64; }
        bool is_initialized() override { return true; }

    protected:
        void _begin(uint32_t, uint16_t, uint16_t) override {}
        size_t _write(const uint8_t *, size_t size) override { return size; }
        ssize_t _read(uint8_t *buffer, uint16_t count) override
        {
            uint16_t n = 0;
            while (n < count && pos < sizeof(frames)) {
                buffer[n++] = frames[pos++];
            }
            return n;
        }
        uint32_t _available() override { return uint32_t(sizeof(frames) - pos); }
    };
    // get_reading alone, on a backend of its own.
    struct TFmini : HK_RangeFinder_Benewake {
        TFmini(RangeFinder::RangeFinder_State &st, HK_RangeFinder_Params &p)
            : HK_RangeFinder_Benewake(st, p, Model::TFmini)
        {
        }
        using HK_RangeFinder_Benewake::get_reading;
    };
    HK_SerialManager serial;
    RangeFinder rf;
    Port port;
    Port front_port;
    RangeFinder::RangeFinder_State state = {};
    TFmini *tfmini = nullptr;
    float distance_m = 0.0f;
    // A Benewake lidar on CAN: one standard frame (3.00 m, signal 0x320).
    RangeFinder::RangeFinder_State can_state = {};
    HK_RangeFinder_Benewake_CAN *can_lidar = nullptr;
    HK_HAL::CANFrame can_frame;

    static void frame(uint8_t *f, uint16_t cm)
    {
        const uint8_t bytes[8] = {0x59, 0x59, uint8_t(cm), uint8_t(cm >> 8), 0x20, 0x03, 0, 0};
        uint8_t sum = 0;
        for (uint8_t i = 0; i < 8; i++) {
            f[i] = bytes[i];
            sum = uint8_t(sum + bytes[i]);
        }
        f[8] = sum;
    }
    RangeFinderBench()
    {
        frame(port.frames, 300);
        frame(port.frames + 9, 302);
        frame(front_port.frames, 300);
        frame(front_port.frames + 9, 302);
        tfmini = new TFmini(state, rf.params(1));
        can_lidar = new HK_RangeFinder_Benewake_CAN(can_state, rf.params(2));
        const uint8_t can_data[4] = {0x2C, 0x01, 0x20, 0x03};
        can_frame = HK_HAL::CANFrame(0x003, can_data, 4);
        tfmini->attach_uart(&port, 115200);
        // Instance 0 on the first rangefinder port, then on the bench's.
        serial.state(1).protocol.set(HK_SerialManager::SerialProtocol_Rangefinder);
        rf.params(0).type.set(int8_t(RangeFinder::Type::BENEWAKE_TFMINI));
        rf.init(ROTATION_PITCH_270);
        auto *b = static_cast<HK_RangeFinder_Backend_Serial *>(rf.get_backend(0));
        if (b != nullptr) {
            b->attach_uart(&front_port, 115200);
        }
    }
};
// Built on the row's first (unmeasured) call and never destroyed.
RangeFinderBench &rangefinder_bench()
{
    static RangeFinderBench *b = new RangeFinderBench();
    return *b;
}
// ---- rangefinder (end)
// ---- compass calibration (begin)
// A calibrator holding 300 samples of a 450 mG field spread evenly over
// the sphere (a golden-angle spiral) with hard iron and a soft-iron
// matrix, starting from the sphere fit's offset. Each call is one
// ellipsoid step of the "compasscal" thread: 300 Jacobians, two 9x9
// inversions and two residual passes.
CompassCalibrator &calibrator_bench()
{
    static CompassCalibrator *c = nullptr;
    if (c == nullptr) {
        c = new CompassCalibrator();
        static Vector3f fields[CompassCalibrator::COMPASS_CAL_NUM_SAMPLES];
        const uint16_t n = CompassCalibrator::COMPASS_CAL_NUM_SAMPLES;
        for (uint16_t i = 0; i < n; i++) {
            const float z = 1.0f - (2.0f * float(i) + 1.0f) / float(n);
            const float r = sqrtf(1.0f - z * z);
            const float a = 2.39996323f * float(i); // golden angle, rad
            const Vector3f u(r * cosf(a), r * sinf(a), z);
            fields[i] =
                Vector3f(1.08f * u.x + 0.03f * u.y, 0.03f * u.x + 0.94f * u.y, 1.01f * u.z) *
                    450.0f +
                Vector3f(120.0f, -80.0f, 60.0f);
        }
        CompassCalibrator::param_t start;
        start.radius = 450.0f;
        start.offset = Vector3f(-118.0f, 79.0f, -61.0f);
        (void)c->load_samples(fields, nullptr, n, start);
    }
    return *c;
}
// ---- compass calibration (end)
// ---- EKF3 covariance prediction (begin)
// One lane's covariance prediction as a filter step hands it over: a
// positive-definite P with correlated attitude, velocity and position, a
// tilted attitude, a 12 ms step's deltas and noise. The generated code has
// no data-dependent branch but the limit, so the values only have to be
// plausible.
struct CovBench {
    float P[ekf3_covariance::NUM_STATES][ekf3_covariance::NUM_STATES];
    float nextP[ekf3_covariance::NUM_STATES][ekf3_covariance::NUM_STATES];
    ekf3_covariance::PredictInputs in;

    CovBench() : P{}, nextP{}, in{}
    {
        for (uint8_t i = 0; i < ekf3_covariance::NUM_STATES; i++) {
            for (uint8_t j = 0; j < ekf3_covariance::NUM_STATES; j++) {
                P[i][j] = (i == j) ? 0.1f + 0.01f * float(i) : 1e-4f / float(1 + i + j);
            }
        }
        const float q[4] = {0.9f, 0.1f, -0.2f, 0.3f};
        const float n = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (uint8_t i = 0; i < 4; i++) {
            in.q[i] = q[i] / n;
        }
        const float dt = 0.012f;
        in.dt = dt;
        const float rate[3] = {0.2f, -0.1f, 0.05f};
        const float accel[3] = {0.5f, -0.3f, -9.7f};
        for (uint8_t i = 0; i < 3; i++) {
            in.dAng[i] = rate[i] * dt;
            in.dVel[i] = accel[i] * dt;
            in.dAngVar[i] = (0.015f * dt) * (0.015f * dt);
            in.dVelVar[i] = (0.25f * dt) * (0.25f * dt);
        }
        for (uint8_t i = 0; i < 14; i++) {
            in.processNoise[i] = 1e-9f;
        }
    }
};
// Built on the row's first (unmeasured) call and never destroyed.
CovBench &cov_bench()
{
    static CovBench *b = new CovBench();
    return *b;
}
// The rover's default limit (accel bias, no magnetic or wind states) and
// the full state.
const uint8_t COV_LIMITS[] = {15, 23};
const char *const COV_LIMIT_NAMES[] = {"(limit 15)", "(limit 23)"};
// ---- EKF3 covariance prediction (end)

// ---- GSF yaw estimator (begin)
// The yaw estimator of one EKF3 lane at its 50 Hz step, running and
// settled: a level rover turning at 0.1 rad/s at 3 m/s (slow enough for
// the gyro bias learning to run), its GPS velocity turned on with the
// heading at each call, 10 s of steps already behind it.
struct GsfBench {
    static constexpr float DT_S = 0.02f;
    EKFGSF_yaw gsf;
    Vector3<float> delta_angle;
    Vector3<float> delta_velocity;
    Vector2<float> velocity_ne{3.0f, 0.0f};
    float cos_step = 1.0f;
    float sin_step = 0.0f;

    GsfBench()
    {
        const float rate_rad_s = 0.1f;
        const float speed_m_s = 3.0f;
        delta_angle = Vector3<float>(0.0f, 0.0f, rate_rad_s * DT_S);
        delta_velocity = Vector3<float>(0.0f, speed_m_s * rate_rad_s * DT_S, -9.80665f * DT_S);
        cos_step = cosf(rate_rad_s * DT_S);
        sin_step = sinf(rate_rad_s * DT_S);
        gsf.update(Vector3<float>(), Vector3<float>(0.0f, 0.0f, -9.80665f * DT_S), DT_S, DT_S, true,
                   0.0f);
        for (uint16_t i = 0; i < 500; i++) {
            step(true);
        }
    }
    void step(bool fuse)
    {
        gsf.update(delta_angle, delta_velocity, DT_S, DT_S, true, 0.0f);
        velocity_ne = Vector2<float>(velocity_ne.x * cos_step - velocity_ne.y * sin_step,
                                     velocity_ne.x * sin_step + velocity_ne.y * cos_step);
        if (fuse) {
            gsf.fuseVelData(velocity_ne, 0.5f);
        }
    }
};
// Built on the row's first (unmeasured) call and never destroyed.
GsfBench &gsf_bench()
{
    static GsfBench *b = new GsfBench();
    return *b;
}
// ---- GSF yaw estimator (end)

// ---- steering and speed (begin)
// The steering and speed controller of a rover at 2 m/s turning at
// 0.4 rad/s, asked for 0.5 rad/s and 2.2 m/s: every limit stage and both
// PIDs run (budget: update_current_mode's 200 us, 33 600 cycles).
VT_AttitudeControl &steer_speed_bench()
{
    static VT_AttitudeControl *c = nullptr;
    if (c == nullptr) {
        c = new VT_AttitudeControl();
        VT_AttitudeControl::Inputs in;
        in.have_velocity = true;
        in.vel_north_m_s = 1.8f;
        in.vel_east_m_s = 0.9f;
        in.yaw_rad = 0.46f;
        in.yaw_rate_earth_rad_s = 0.4f;
        c->set_inputs(in);
    }
    return *c;
}
// ---- steering and speed (end)

// ---- waypoint navigation (begin)
// A rover armed at the origin heading north-east at 2 m/s on a 100 m
// S-curve leg to the north-east: each call advances the target along the
// leg, runs the position controller and the steering outputs. The
// vehicle's estimate stays put, so the target keeps moving on.
struct BenchOrigin final : HK_LocationContext {
    Location origin{-350000000, 1490000000, 58000, Location::AltFrame::ABSOLUTE};
    bool get_home(Location &home) const override
    {
        home = origin;
        return true;
    }
    bool get_origin(Location &o) const override
    {
        o = origin;
        return true;
    }
};
struct WPNavBench {
    BenchOrigin context;
    VT_AttitudeControl atc;
    VT_PosControl psc{atc};
    VT_WPNav_OA nav{atc, psc};
    WPNavBench()
    {
        Location::set_context(&context);
        VT_AttitudeControl::Inputs in;
        in.soft_armed = true;
        in.have_velocity = true;
        in.vel_north_m_s = 1.41f;
        in.vel_east_m_s = 1.41f;
        in.yaw_rad = 0.785f;
        in.have_location = true;
        in.location = context.origin;
        in.have_position = true;
        atc.set_inputs(in);
        (void)nav.init(2.0f);
        Location dest = context.origin;
        dest.offset(70.7f, 70.7f);
        (void)nav.set_desired_location(dest);
    }
};
WPNavBench &wpnav_bench()
{
    static WPNavBench *b = new WPNavBench();
    return *b;
}
// ---- waypoint navigation (end)
// ---- EKF3 (begin)
// One filter core of the AHRS's front end, set up by hand for a 50 Hz IMU
// (a 20 ms step, an 11-record history as at the 120 ms GPS lag), with a
// tilted attitude, motion and a full covariance so no term is zero. The
// data access layer reads its own sensors: every call is a new 50 Hz
// sample (the clock of the samples moves on 20 ms a call).
} // namespace

struct NavEKF3_core_bench {
    static constexpr uint8_t HISTORY = 11;
    static NavEKF3_core *make(NavEKF3 &frontend)
    {
        NavEKF3_core *c = new NavEKF3_core(&frontend);
        c->dtEkfAvg_ = 0.02f;
        c->dtIMUavg = 0.02f;
        (void)c->storedIMU.init(HISTORY);
        (void)c->storedOutput.init(HISTORY);
        c->stateStruct.quat.from_euler(0.05f, -0.03f, 0.7f);
        c->stateStruct.velocity = Vector3<float>(2.0f, 1.0f, -0.1f);
        c->stateStruct.quat.inverse().rotation_matrix(c->prevTnb);
        NavEKF3_core::calcEarthRateNED(c->earthRateNED, -353600000);
        NavEKF3_core::imu_elements imu{};
        imu.delAng = Vector3<float>(0.0004f, -0.0002f, 0.003f);
        imu.delVel = Vector3<float>(0.05f, -0.02f, -0.196f);
        imu.delAngDT = imu.delVelDT = 0.02f;
        for (uint8_t i = 0; i < HISTORY; i++) {
            c->storedIMU.push_youngest_element(imu);
        }
        c->imuDataNew = c->imuDataDelayed = imu;
        c->delAngCorrected = imu.delAng;
        c->delVelCorrected = imu.delVel;
        c->CovarianceInit();
        c->StoreOutputReset();
        c->statesInitialised_ = true;
        c->runUpdates = true;
        c->startPredictEnabled = true;
        return c;
    }
    // the states held near the start point, so every call does the same work
    static void hold(NavEKF3_core &c)
    {
        c.stateStruct.velocity = Vector3<float>(2.0f, 1.0f, -0.1f);
        c.stateStruct.position.zero();
    }
    static void strapdown(NavEKF3_core &c)
    {
        c.UpdateStrapdownEquationsNED();
        hold(c);
    }
    static void outputs(NavEKF3_core &c) { c.calcOutputStates(); }
    static void predict_step(NavEKF3_core &c)
    {
        c.readIMUData();
        c.UpdateStrapdownEquationsNED();
        c.CovariancePrediction(nullptr);
        c.calcOutputStates();
        hold(c);
    }
    // GPS velocity (N, E, D) and position (N, E) plus a baro height in
    // absolute aiding at the rover's limit 15, observations on the states
    // so every call passes the gates and does the same work
    static void fuse_gps(NavEKF3_core &c)
    {
        c.PV_AidingMode = NavEKF3_core::AidingMode::AID_ABSOLUTE;
        c.stateIndexLim = 15;
        c.inhibitDelAngBiasStates = c.inhibitDelVelBiasStates = false;
        c.velTimeout = c.posTimeout = false;
        c.useGpsVertVel = true;
        c.gpsSpdAccuracy = 0.5f;
        c.gpsPosAccuracy = 1.0f;
        c.posDownObsNoise = 4.0f;
        for (uint8_t i = 0; i < 6; i++) {
            c.velPosObs[i] = c.states()[4 + i];
        }
        c.fuseVelData = c.fusePosData = c.fuseHgtData = true;
        c.FuseVelPosNED();
    }
    // The covariance clears of inhibited states and the mirror of the
    // predicted triangle take store-multiple code on the chip only (their
    // tests run the portable code on the host): checked here on a core of
    // its own. Every row and column of an inhibited group must come out
    // zero (its accel bias diagonals at their floor) and every other
    // element off the diagonal untouched; a prediction must leave the
    // matrix up to the limit exactly symmetric and equal to the triangle
    // it computed, the rest untouched.
    static bool chip_paths_ok(NavEKF3 &frontend)
    {
        NavEKF3_core *c = make(frontend);
        constexpr int N = NavEKF3_core::NUM_STATES;
        struct Learned {
            bool dAng, dVel, mag, wind;
        };
        const Learned SETS[] = {
            {false, true, true, true}, {true, false, true, true},  {true, true, false, true},
            {true, true, true, false}, {true, true, false, false}, {false, false, false, false},
        };
        for (const Learned &s : SETS) {
            c->stateIndexLim = 23;
            c->inhibitDelAngBiasStates = !s.dAng;
            c->inhibitDelVelBiasStates = !s.dVel;
            c->inhibitMagStates = !s.mag;
            c->inhibitWindStates = !s.wind;
            c->badIMUdata = false;
            for (int i = 0; i < N; i++) {
                for (int j = 0; j < N; j++) {
                    c->P[i][j] = 1.0e-3f * float(1 + i * N + j);
                }
            }
            c->ConstrainVariances();
            auto inhibited = [&](int i) {
                return (i >= 10 && i <= 12 && !s.dAng) || (i >= 13 && i <= 15 && !s.dVel) ||
                       (i >= 16 && i <= 21 && !s.mag) || (i >= 22 && !s.wind);
            };
            for (int i = 0; i < N; i++) {
                for (int j = 0; j < N; j++) {
                    const bool floor = i == j && i >= 13 && i <= 15 && !s.dVel;
                    if (inhibited(i) || inhibited(j)) {
                        if (c->P[i][j] != (floor ? 5.0e-8f : 0.0f)) {
                            return false;
                        }
                    } else if (i != j && c->P[i][j] != 1.0e-3f * float(1 + i * N + j)) {
                        return false;
                    }
                }
            }
        }
        const uint8_t LIMITS[] = {15, 23};
        for (uint8_t lim : LIMITS) {
            c->CovarianceInit();
            c->stateIndexLim = lim;
            c->inhibitDelAngBiasStates = c->inhibitDelVelBiasStates = false;
            c->inhibitMagStates = c->inhibitWindStates = lim < 23;
            for (bool &b : c->dvelBiasAxisInhibit) {
                b = false;
            }
            c->CovariancePrediction(nullptr);
            c->CovariancePrediction(nullptr);
            bool correlated = false;
            for (int i = 0; i < N; i++) {
                for (int j = i + 1; j < N; j++) {
                    const bool inside = j <= lim;
                    if (inside && (c->P[i][j] != c->P[j][i] ||
                                   c->P[i][j] != NavEKF_core_common::nextP[i][j])) {
                        return false;
                    }
                    if (!inside && (c->P[i][j] != 0.0f || c->P[j][i] != 0.0f)) {
                        return false;
                    }
                    correlated = correlated || (inside && c->P[i][j] != 0.0f);
                }
            }
            if (!correlated) {
                return false;
            }
        }
        return true;
    }
    // ---- EKF3 heading fusion (begin)
    // A core of its own for the heading rows: field states learned (limit
    // 21) or not (15), a compass sample 3 mGauss off the prediction on each
    // axis; the attitude and field go back to the start point after each
    // fusion so every call does the same work.
    static void heading_setup(NavEKF3_core &c, bool fieldStates)
    {
        c.inhibitMagStates = c.lastInhibitMagStates = !fieldStates;
        c.stateIndexLim = fieldStates ? 21 : 15;
        c.stateStruct.earth_magfield = Vector3<float>(0.21f, 0.02f, 0.42f);
        c.stateStruct.body_magfield = Vector3<float>(0.01f, -0.02f, 0.03f);
        Matrix3<float> Tnb;
        c.stateStruct.quat.inverse().rotation_matrix(Tnb);
        c.magDataDelayed.mag = Tnb * c.stateStruct.earth_magfield + c.stateStruct.body_magfield +
                               Vector3<float>(0.003f, -0.003f, 0.003f);
        c.CovarianceInit();
    }
    static void heading_hold(NavEKF3_core &c)
    {
        c.stateStruct.quat.from_euler(0.05f, -0.03f, 0.7f);
        c.stateStruct.earth_magfield = Vector3<float>(0.21f, 0.02f, 0.42f);
        c.stateStruct.body_magfield = Vector3<float>(0.01f, -0.02f, 0.03f);
    }
    static void mag_fusion(NavEKF3_core &c)
    {
        c.FuseMagnetometer();
        heading_hold(c);
    }
    static void heading_fusion(NavEKF3_core &c)
    {
        (void)c.fuseEulerYaw(NavEKF3_core::yawFusionMethod::MAGNETOMETER);
        heading_hold(c);
    }
    // ---- EKF3 heading fusion (end)
    // ---- EKF3 lane budget (begin)
    // The parts of the predict step and of the fusions, so the table shows
    // where a lane's cycles go.
    static void read_imu(NavEKF3_core &c) { c.readIMUData(); }
    static void learn_inactive(NavEKF3_core &c) { c.learnInactiveBiases(); }
    static void movement_check(NavEKF3_core &c) { c.updateMovementCheck(); }
    static void covariance(NavEKF3_core &c) { c.CovariancePrediction(nullptr); }
    static void constrain_variances(NavEKF3_core &c) { c.ConstrainVariances(); }
    static void tilt_variance(NavEKF3_core &c) { c.calcTiltErrorVariance(); }
    // one GPS north-velocity update at limit 15, no innovation (the
    // states stay put), on the covariance saved at set-up: restored first,
    // so every call fuses (repeated updates would collapse P until the
    // gain check refuses them)
    static void gps_setup(NavEKF3_core &c)
    {
        c.stateIndexLim = 15;
        c.inhibitDelAngBiasStates = c.inhibitDelVelBiasStates = false;
        c.PV_AidingMode = NavEKF3_core::AidingMode::AID_ABSOLUTE;
        for (uint8_t i = 0; i < 16; i++) {
            for (uint8_t j = 0; j < 16; j++) {
                // correlated enough that no gain is zero
                c.P[i][j] = i == j ? c.P[i][i] + 0.01f : 0.001f;
            }
        }
        memcpy(gps_saved_P, c.P, sizeof(gps_saved_P));
    }
    static void restore_P(NavEKF3_core &c) { memcpy(c.P, gps_saved_P, sizeof(gps_saved_P)); }
    static void gps_scalar(NavEKF3_core &c)
    {
        restore_P(c);
        (void)c.fuseVelPosState(4, 0.0f, 0.25f);
    }
    static inline NavEKF_core_common::Matrix24 gps_saved_P = {};
    static void mag_observe(NavEKF3_core &c, float H[3][7])
    {
        const float *x = c.states();
        ekf3_observation::mag_jacobian(x, x + 16, H);
    }
    // one magnetometer axis's gains, check and update at limit 21
    static void mag_scalar(NavEKF3_core &c)
    {
        static const uint8_t idx[8] = {0, 1, 2, 3, 16, 17, 18, 19};
        static const float h[8] = {0.1f, -0.2f, 0.3f, 0.05f, 0.7f, 0.2f, -0.6f, 1.0f};
        c.fusionGains(idx, h, 8, 0.01f, false);
        if (c.fusionCovarianceCheck()) {
            c.fusionApply(0.0f);
        }
        heading_hold(c);
    }
    // ---- EKF3 lane budget (end)
    // ---- EKF3 optical flow (begin)
    // Both flow axes at limit 15 with the rates the states predict from
    // 1 m above the terrain, on the covariance saved at set-up (restored
    // first, so every call fuses the same).
    static void flow_setup(NavEKF3_core &c)
    {
        gps_setup(c);
        memcpy(flow_saved_P, c.P, sizeof(flow_saved_P));
        c.terrainState = c.stateStruct.position.z + 1.0f;
        const Vector3<float> vb = c.prevTnb * c.stateStruct.velocity;
        flow_sample.flowRadXY = flow_sample.flowRadXYcomp = Vector2<float>(vb.y, -vb.x);
        flow_sample.flowRadXY *= 0.5f; // within EK3_MAX_FLOW; the compensated rate is fused
        c.R_LOS = 0.0625f;
    }
    static void flow_fusion(NavEKF3_core &c)
    {
        memcpy(c.P, flow_saved_P, sizeof(flow_saved_P));
        c.FuseOptFlow(flow_sample, true);
        hold(c);
        c.stateStruct.quat.from_euler(0.05f, -0.03f, 0.7f);
    }
    static inline NavEKF_core_common::Matrix24 flow_saved_P = {};
    static inline NavEKF3_core::of_elements flow_sample = {};
    // ---- EKF3 optical flow (end)
};

namespace {

struct EkfBench {
    DcmBenchSensors sensors;
    NavEKF3_core *core = nullptr;
    EkfBench()
    {
        sensors.set.loop_rate_hz = 50;
        sensors.set.loop_delta_t_s = 0.02f;
        sensors.imu.delta_angle_rad = sensors.imu.gyro_rad_s * 0.02f;
        sensors.imu.delta_velocity_m_s = sensors.imu.accel_m_s2 * 0.02f;
        sensors.imu.delta_angle_dt_s = sensors.imu.delta_velocity_dt_s = 0.02f;
        HK::dal().set_sensors(&sensors);
        HK::dal().start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
        core = NavEKF3_core_bench::make(bench.ahrs.ekf());
    }
    // A new IMU sample for the data access layer's next frame.
    void next_sample()
    {
        sensors.set.last_update_us += 20000;
        HK::dal().start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    }
};
EkfBench &ekf_bench()
{
    static EkfBench *b = new EkfBench();
    return *b;
}
// ---- EKF3 heading fusion (begin)
// The two heading cores, built on their row's first (unmeasured) call
// after the lane bench's data access layer set-up.
NavEKF3_core &heading_core(bool fieldStates)
{
    static NavEKF3_core *cores[2] = {};
    NavEKF3_core *&c = cores[fieldStates ? 1 : 0];
    if (c == nullptr) {
        (void)ekf_bench();
        c = NavEKF3_core_bench::make(bench.ahrs.ekf());
        NavEKF3_core_bench::heading_setup(*c, fieldStates);
    }
    return *c;
}
// ---- EKF3 heading fusion (end)
// ---- EKF3 optical flow (begin)
NavEKF3_core &flow_core()
{
    static NavEKF3_core *c = nullptr;
    if (c == nullptr) {
        (void)ekf_bench();
        c = NavEKF3_core_bench::make(bench.ahrs.ekf());
        NavEKF3_core_bench::flow_setup(*c);
    }
    return *c;
}
// ---- EKF3 optical flow (end)
// ---- EKF3 lane budget (begin)
// The GPS part's core, built on its row's first (unmeasured) call.
NavEKF3_core &gps_core()
{
    static NavEKF3_core *c = nullptr;
    if (c == nullptr) {
        (void)ekf_bench();
        c = NavEKF3_core_bench::make(bench.ahrs.ekf());
        NavEKF3_core_bench::gps_setup(*c);
    }
    return *c;
}
// A whole AHRS update at the 50 Hz loop with both EKF3 lanes (IMU0 and
// IMU1) and the DCM: a level rover at rest, a barometer at 10 Hz, a 3-D
// GPS fix at 5 Hz and a compass sample every loop, so each lane predicts
// every call and fuses the compass and, every tenth call, GPS. Built on
// the row's first (unmeasured) call, which runs the filter for two
// minutes of virtual time so both lanes are aligned and navigate on GPS.
class AhrsBenchSensors : public DcmBenchSensors {
public:
    static constexpr uint32_t LOOP_US = 20000;
    AhrsBenchSensors()
    {
        set.gyro_count = set.accel_count = 2;
        set.loop_rate_hz = 50;
        set.loop_delta_t_s = 0.02f;
        imu.gyro_rad_s.zero();
        imu.accel_m_s2 = Vector3<float>(0.0f, 0.0f, -9.80665f);
        imu.delta_angle_rad.zero();
        imu.delta_velocity_m_s = imu.accel_m_s2 * 0.02f;
        imu.delta_angle_dt_s = imu.delta_velocity_dt_s = 0.02f;
        cset.enabled_count = 1;
        cset.consistent = true;
        cset.declination_rad = 0.2f;
        mag.field_mgauss = Vector3<float>(200.0f, 0.0f, -400.0f);
        baro_sample.healthy = true;
        fix.location = Location(-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE);
        fix.num_sats = 10;
        fix.hdop = 80;
        fix.ground_speed_m_s = 0.0f;
        fix.ground_course_deg = 0.0f;
        fix.velocity_ned_m_s.zero();
        fix.lag_ok = true;
        fix.lag_s = 0.12f;
        fix.speed_accuracy_ok = fix.horizontal_accuracy_ok = fix.vertical_accuracy_ok = true;
        fix.speed_accuracy_m_s = 0.3f;
        fix.horizontal_accuracy_m = 1.0f;
        fix.vertical_accuracy_m = 1.5f;
    }
    // One loop on: new IMU and compass samples, baro every 5th, GPS every
    // 10th loop.
    void next_loop()
    {
        HK_BenchBoard::advance_us(LOOP_US);
        const uint32_t now_us = HK_HAL::micros();
        const uint32_t now_ms = HK_HAL::millis();
        set.last_update_us = now_us;
        mag.last_update_us = now_us;
        if (loops % 5 == 0) {
            baro_sample.last_update_ms = now_ms;
        }
        if (loops % 10 == 0) {
            fix.last_fix_ms = fix.last_message_ms = now_ms;
        }
        loops++;
    }
    uint32_t loops = 0;
    Baro baro_sample;

    Imu ins(uint8_t i) const override { return i < 2 ? imu : Imu(); }
    Baro baro(uint8_t) const override { return baro_sample; }
};

// The board allocator the filter's set-up asks for its lanes' memory (the
// bench board has none): installed only while the row's bench is built.
class AhrsBenchUtil : public HK_HAL::Util {
public:
    bool was_watchdog_reset() const override { return false; }
    const char *get_custom_defaults_file() const override { return nullptr; }
    bool run_debug_shell(HK_HAL::BetterStream *) override { return false; }
    enum safety_state safety_switch_state() override { return SAFETY_NONE; }
    void set_hw_rtc(uint64_t) override {}
    uint64_t get_hw_rtc() const override { return 0; }
    FlashBootloader flash_bootloader() override { return FlashBootloader::FAIL; }
    bool get_system_id(char buf[50]) override
    {
        buf[0] = 0;
        return false;
    }
    bool get_system_id_unformatted(uint8_t[], uint8_t &len) override
    {
        len = 0;
        return false;
    }
    bool toneAlarm_init(uint8_t) override { return false; }
    void toneAlarm_set_buzzer_tone(float, float, uint32_t) override {}
    void *malloc_type(size_t size, Memory_Type) override { return calloc(1, size); }
    void free_type(void *ptr, size_t, Memory_Type) override { free(ptr); }
    void *allocate_heap_memory(size_t) override { return nullptr; }
    void *heap_realloc(void *, void *, size_t, size_t) override { return nullptr; }
    void *std_realloc(void *, size_t) override { return nullptr; }
    uint32_t available_memory() override { return 65536; }
    void thread_info(ExpandingString &) override {}
    void dma_info(ExpandingString &) override {}
    void mem_info(ExpandingString &) override {}
    void uart_info(ExpandingString &) override {}
    void timer_info(ExpandingString &) override {}
    bool get_random_vals(uint8_t *, size_t) override { return false; }
    bool get_true_random_vals(uint8_t *, size_t, uint32_t) override { return false; }
    void log_stack_info() override {}
};

struct AhrsLanesBench {
    AhrsBenchSensors sensors;
    HK_AHRS ahrs{sensors};
    bool navigating = false;
    AhrsLanesBench()
    {
        HK::dal().set_sensors(&sensors);
        ahrs.init();
        static AhrsBenchUtil util;
        HK_HAL::get_HAL_mutable().util = &util;
        // two minutes: start-up delay, alignment, the GPS checks
        for (uint32_t i = 0; i < 120u * 50u; i++) {
            step();
        }
        HK_HAL::get_HAL_mutable().util = nullptr;
        // both lanes aligned, with an origin, using GPS (status bits 0-5, 13)
        const uint32_t nav = 0x3FU | (1U << 13);
        navigating = ahrs.active_EKF_type() == HK_AHRS::EKF_TYPE3 &&
                     ahrs.ekf().core(0) != nullptr && ahrs.ekf().core(1) != nullptr &&
                     (ahrs.ekf().core(0)->getFilterStatus() & nav) == nav &&
                     (ahrs.ekf().core(1)->getFilterStatus() & nav) == nav;
        if (!navigating) {
            HK_Semihost::write("note: the two-lane AHRS row's filter is not navigating on GPS\n");
        }
    }
    void step()
    {
        sensors.next_loop();
        ahrs.update(true);
    }
};
AhrsLanesBench &ahrs_lanes_bench()
{
    static AhrsLanesBench *b = new AhrsLanesBench();
    return *b;
}
// ---- EKF3 lane budget (end)
// ---- EKF3 (end)

// ---- airspeed (begin)
// The front end with two sensors: a pitot chip whose bus-thread samples
// (ten per read, as an MS4525 adds two every 20 ms) reach it through the
// drivers' sample sums, and a water-speed log fed one VHW sentence per
// call through a port of its own. The clock moves 100 ms a call (the
// task's period), so each call runs both reads and the filter, and every
// third call the failure watch of both sensors.
struct AirspeedBenchPort : Empty::UARTDriver {
    static constexpr const char *VHW = "$VWVHW,,T,,M,5.00,N,9.26,K*5C\r\n";
    uint8_t pos = 0;
    uint8_t len = 0;
    void refill()
    {
        pos = 0;
        len = 0;
        while (VHW[len] != 0) {
            len++;
        }
    }

protected:
    uint32_t _available() override { return uint32_t(len - pos); }
    ssize_t _read(uint8_t *buf, uint16_t n) override
    {
        uint16_t k = 0;
        while (k < n && pos < len) {
            buf[k++] = uint8_t(VHW[pos++]);
        }
        return k;
    }
};
struct AirspeedBenchPitot : HK_Airspeed_Backend {
    AirspeedBenchPitot(HK_Airspeed &f) : HK_Airspeed_Backend(f, 0) {}
    SampleSums sums;
    bool init() override { return true; }
    bool get_differential_pressure(float &p) override
    {
        WITH_SEMAPHORE(_sem);
        return sums.take_pressure(HK_HAL::millis(), p);
    }
    bool get_temperature(float &t) override
    {
        WITH_SEMAPHORE(_sem);
        return sums.take_temperature(HK_HAL::millis(), t);
    }
    void sample(uint32_t n)
    {
        WITH_SEMAPHORE(_sem);
        for (uint8_t i = 0; i < 10; i++) {
            sums.add((n & 1U) ? 37.6f : 36.6f, 21.3f, HK_HAL::millis());
        }
    }
};
struct AirspeedBench {
    HK_Airspeed airspeed;
    AirspeedBenchPort port;
    AirspeedBenchPitot *pitot = nullptr;
    uint32_t n = 0;
    AirspeedBench()
    {
        airspeed._enable.set(1);
        airspeed._wind_max.set(3.0f);
        airspeed.params(0).type.set(HK_Airspeed::TYPE_I2C_MS4525);
        airspeed.params(0).offset.set(1.25f);
        airspeed.params(0).use.set(1);
        airspeed.params(1).type.set(HK_Airspeed::TYPE_NMEA_WATER);
        pitot = new AirspeedBenchPitot(airspeed);
        airspeed.set_driver(0, pitot);
        HK_Airspeed_NMEA *log = new HK_Airspeed_NMEA(airspeed, 1);
        log->set_port(&port);
        airspeed.set_driver(1, log);
        airspeed.set_use_zero_offset(1);
    }
};
// Built on the row's first (unmeasured) call and never destroyed.
AirspeedBench &airspeed_bench()
{
    static AirspeedBench *b = new AirspeedBench();
    return *b;
}
// The wind vane with one NMEA sensor for direction and speed, fed one MWV
// sentence per call: parse, true wind (no estimator velocity), the eight
// filters and the tack; no logger is running, so no WIND record.
struct WindVaneBenchPort : Empty::UARTDriver {
    static constexpr const char *MWV = "$WIMWV,270.0,R,10.0,N,A*17\r\n";
    uint8_t pos = 0;
    uint8_t len = 0;
    void refill()
    {
        pos = 0;
        len = 0;
        while (MWV[len] != 0) {
            len++;
        }
    }

protected:
    uint32_t _available() override { return uint32_t(len - pos); }
    ssize_t _read(uint8_t *buf, uint16_t n) override
    {
        uint16_t k = 0;
        while (k < n && pos < len) {
            buf[k++] = uint8_t(MWV[pos++]);
        }
        return k;
    }
};
struct WindVaneBench {
    HK_WindVane vane;
    WindVaneBenchPort port;
    WindVaneBench()
    {
        vane._direction_type.set(HK_WindVane::WINDVANE_NMEA);
        vane._speed_sensor_type.set(HK_WindVane::WINDSPEED_NMEA);
        HK_WindVane_NMEA *nmea = new HK_WindVane_NMEA(vane);
        nmea->set_port(&port);
        vane.set_backends(nmea, nmea);
    }
};
WindVaneBench &windvane_bench()
{
    static WindVaneBench *b = new WindVaneBench();
    return *b;
}
// The optical-flow front end with a CXOF module fed one 9-byte frame per
// call: framing, the rates over the frame interval, the push to the
// (neutral) estimator; no logger is running, so no OF record.
struct FlowBenchPort : Empty::UARTDriver {
    static constexpr uint8_t FRAME[9] = {0xFE, 0x04, 0x64, 0x00, 0x9C, 0xFF, 0x00, 0x47, 0xAA};
    uint8_t pos = sizeof(FRAME);
    void refill() { pos = 0; }

protected:
    uint32_t _available() override { return uint32_t(sizeof(FRAME) - pos); }
    ssize_t _read(uint8_t *buf, uint16_t n) override
    {
        uint16_t k = 0;
        while (k < n && pos < sizeof(FRAME)) {
            buf[k++] = FRAME[pos++];
        }
        return k;
    }
};
constexpr uint8_t FlowBenchPort::FRAME[9];
struct FlowBench {
    HK_OpticalFlow flow;
    FlowBenchPort port;
    FlowBench()
    {
        flow._type.set(int8_t(HK_OpticalFlow::Type::CXOF));
        HK_OpticalFlow_CXOF *cxof = new HK_OpticalFlow_CXOF(flow, &port);
        flow.set_driver(cxof);
        cxof->init();
    }
};
FlowBench &flow_bench()
{
    static FlowBench *b = new FlowBench();
    return *b;
}
// ---- airspeed (end)
// ---- visual odometry (begin)
// A tracking camera whose yaw is aligned (a trim of 90 degrees, so every
// pose is rotated and corrected), its pushes going to an estimator that
// keeps nothing.
struct VisualOdomBench {
    struct Estimator : HK_VisualOdomNeighbours {
        bool yaw_for_alignment(float &yaw_rad) const override
        {
            yaw_rad = 1.5707963f;
            return true;
        }
        void write_record(const void *, uint16_t) override {}
    };
    HK_VisualOdom vo;
    Estimator ekf;
    Quaternion att;
    float x_m = 0.0f;
    VisualOdomBench()
    {
        vo._type.set(int8_t(HK_VisualOdom::Type::INTEL_T265));
        vo.set_neighbours(&ekf);
        vo.init();
        att.from_euler(0.02f, -0.01f, 0.3f);
        vo.handle_pose_estimate(0, 0, 0.0f, 0.0f, 0.0f, att, 0.05f, 0.05f, 0, 80);
    }
};
VisualOdomBench &visualodom_bench()
{
    static VisualOdomBench *b = new VisualOdomBench();
    return *b;
}
// ---- visual odometry (end)
// ---- CAN forwarding (begin)
// The CAN manager forwarding every bus frame to a ground station through a
// 16-id filter: an interface that only keeps the callback, a channel that
// takes every byte, and a DroneCAN-shaped frame whose type (1030) is the
// filter's last id, so the search runs its full depth.
namespace can_bench {

class Iface : public HK_HAL::CANIface {
public:
    bool init(const uint32_t, const OperatingMode) override { return true; }
    bool select(bool &, bool &, const HK_HAL::CANFrame *const, uint64_t) override { return false; }
    bool set_event_handle(HK_HAL::BinarySemaphore *) override { return true; }
    bool configureFilters(const CanFilterConfig *, uint16_t) override { return true; }
    uint16_t getNumFilters() const override { return 0; }
    uint32_t getErrorCount() const override { return 0; }
    void get_stats(ExpandingString &) override {}
    const bus_stats_t *get_statistics() const override { return nullptr; }
    bool is_busoff() const override { return false; }
    void clear_rx() override {}
    bool is_initialized() const override { return true; }
    int8_t get_iface_num() const override { return 0; }
    bool add_to_rx_queue(const CanRxItem &) override { return true; }
};

class Channel : public HK_MAVLinkChannelIO {
public:
    uint16_t txspace(uint8_t) override { return 8192; }
    void send_lock(uint8_t, uint16_t) override {}
    void send_buffer(uint8_t, const uint8_t *, uint16_t) override {}
    void send_unlock(uint8_t) override {}
};

struct State {
    Iface iface;
    Channel channel;
    HK_CANManager mgr;
    HK_HAL::CANFrame frame;
    State()
    {
        HK_HAL::get_HAL_mutable().can[0] = &iface;
        mavlink_set_channel_io(&channel);
        mavlink_command_int_t cmd{};
        cmd.param1 = 1.0f;
        mavlink_message_t msg{};
        (void)mgr.handle_can_forward(MAVLINK_COMM_0, cmd, msg);
        uint16_t ids[16];
        for (uint16_t i = 0; i < 16; i++) {
            ids[i] = uint16_t(1030 - 15 + i);
        }
        mavlink_message_t filter{};
        mavlink_msg_can_filter_modify_pack(255, 190, &filter, 1, 1, 1, 0, 16, ids);
        mgr.handle_can_filter_modify(filter);
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        frame = HK_HAL::CANFrame(HK_HAL::CANFrame::FLAG_EFF | (16U << 24) | (1030U << 8) | 10U,
                                 data, 8);
    }
};

State &state()
{
    static State s;
    return s;
}

} // namespace can_bench
// ---- CAN forwarding (end)

// ---- DroneCAN transport (begin)
namespace dronecan_bench {

using Fix2 = HK_DSDL::uavcan::equipment::gnss::Fix2;

// A GNSS fix with six covariance values: 62 bytes, 10 frames.
struct State {
    alignas(8) uint8_t pool[4096];
    Canard::Core rx;
    Canard::Frame frames[10];
    uint8_t payload[Fix2::MAX_SIZE];
    uint32_t length = 0;
    uint32_t received = 0;
    Fix2 fix{};
    State()
    {
        Fix2 f{};
        f.longitude_deg_1e8 = 1740000000LL * 10;
        f.latitude_deg_1e8 = -338000000LL * 10;
        f.height_msl_mm = 45000;
        f.status = 3;
        f.covariance.len = 6;
        for (uint8_t i = 0; i < 6; i++) {
            f.covariance.data[i] = 0.25f * float(i + 1);
        }
        length = uint32_t(f.encode(payload, sizeof(payload)));
        // The frames as a node 42 sends them, by our own segmentation.
        Canard::Core tx;
        tx.init(pool, sizeof(pool), nullptr, nullptr, nullptr, nullptr);
        tx.set_node_id(42);
        uint8_t tid = 0;
        const Canard::TxRequest r{Canard::TransferKind::Broadcast,
                                  Fix2::SIGNATURE,
                                  Fix2::ID,
                                  &tid,
                                  24,
                                  payload,
                                  uint16_t(length),
                                  UINT64_MAX,
                                  1};
        (void)tx.broadcast(r);
        uint8_t n = 0;
        for (const Canard::TxItem *i = tx.tx_first(); i != nullptr && n < 10;
             i = tx.tx_next(i), n++) {
            frames[n].id = i->id | Canard::FRAME_EFF;
            frames[n].len = i->len;
            memcpy(frames[n].data, i->data, i->len);
        }
        rx.init(pool, sizeof(pool), nullptr, &accept, &deliver, this);
        rx.set_node_id(10);
    }
    static bool accept(void *, uint64_t *sig, uint16_t, Canard::TransferKind, uint8_t)
    {
        *sig = Fix2::SIGNATURE;
        return true;
    }
    static void deliver(void *user, const Canard::RxTransfer &t)
    {
        static_cast<State *>(user)->received += t.length;
    }
};

State &state()
{
    static State s;
    return s;
}

} // namespace dronecan_bench
// ---- DroneCAN transport (end)

// ---- DroneCAN node (begin)
namespace dronecan_node_bench {

// The node with four ESC channels (1100..1400 µs) and safety off; its
// start-up announces nothing and starts no thread.
class Node : public HK_DroneCAN {
public:
    Node() : HK_DroneCAN(0) {}

protected:
    bool channel_pulse(uint8_t ch, uint16_t &pulse_us) const override
    {
        pulse_us = uint16_t(1100 + 100 * ch);
        return ch < 4;
    }
    uint8_t safety_state() const override { return 2; }
    bool board_unique_id(uint8_t id[UNIQUE_ID_LEN], uint8_t &len) const override
    {
        for (uint8_t i = 0; i < 12; i++) {
            id[i] = i;
        }
        len = 12;
        return true;
    }
    bool start_thread(const char *) override { return true; }
    void run_transport(uint32_t) override {}
};

struct State {
    HK_ESC_Telem telem; // the node's ESC status store
    can_bench::Iface iface;
    Node node;
    State()
    {
        HK_HAL::RCOutput::set_esc_scaling(1000, 2000);
        node._esc_bm.set(0xF);
        node._pool_size.set(4096);
        (void)node.add_interface(&iface);
        node.init(0, false);
    }
};

State &state()
{
    static State s;
    return s;
}

} // namespace dronecan_node_bench
// ---- DroneCAN node (end)

// ---- PiccoloCAN (begin)
// The PiccoloCAN driver armed with sixteen ESCs on the outputs (motor
// functions 33-40 and 82-89), none heard yet so each takes its command,
// and an interface that takes every frame: one period's output push and
// ESC messages, four group packets.
namespace piccolo_bench {

class Iface : public can_bench::Iface {
public:
    bool select(bool &read, bool &write, const HK_HAL::CANFrame *const, uint64_t) override
    {
        read = false;
        return write;
    }
    int16_t send(const HK_HAL::CANFrame &, uint64_t, CanIOFlags) override { return 1; }
};

class Driver : public HK_PiccoloCAN {
protected:
    bool start_thread(const char *) override { return true; }
};

struct State {
    Iface iface;
    HK_ESC_Telem *telem = nullptr;
    Driver *driver = nullptr;
    State()
    {
        // Runs last: the outputs' functions are this row's from here on.
        SRV_Channels &srv = outputs().srv;
        for (uint8_t i = 0; i < SRV_Channels::NUM_SERVO_CHANNELS; i++) {
            const int16_t f = int16_t(i < 8 ? 33 + i : 74 + i);
            srv.channel(i).params().function = f;
        }
        srv.enable_aux_servos();
        for (uint8_t i = 0; i < SRV_Channels::NUM_SERVO_CHANNELS; i++) {
            srv.set_output_pwm(int16_t(i < 8 ? 33 + i : 74 + i), uint16_t(1100 + 50 * i));
        }
        if (HK_ESC_Telem::get_singleton() == nullptr) {
            telem = new HK_ESC_Telem();
        }
        driver = new Driver();
        driver->init(0, false);
        (void)driver->add_interface(&iface);
        if (hal.util != nullptr) {
            hal.util->set_soft_armed(true);
        }
    }
};

State &state()
{
    static State *s = nullptr;
    if (s == nullptr) {
        s = new State();
    }
    return *s;
}

} // namespace piccolo_bench
// ---- PiccoloCAN (end)

// ---- MAVLink routing (begin)
namespace routing_bench {

// Five links, all active and public, with room; writes cost nothing here.
class Channels : public MAVLink_routing::Channels {
public:
    bool exists(uint8_t) const override { return true; }
    bool is_private(uint8_t) const override { return false; }
    bool active(uint8_t) const override { return true; }
    bool has_room(uint8_t, uint16_t, bool) override { return true; }
    void write(uint8_t, const mavlink_message_t &) override {}
    bool send(uint8_t, uint32_t, const uint8_t *, uint8_t) override { return true; }
};

struct State {
    Channels channels;
    MAVLink_routing routing;
    mavlink_message_t frame{};
    State()
    {
        mavlink_system.sysid = 1;
        mavlink_system.compid = 1;
        routing.set_channels(&channels);
        // A full table: twenty components spread over channels 1-4.
        for (uint8_t i = 0; i < MAVLink_routing::MAX_ROUTES; i++) {
            mavlink_message_t hb{};
            mavlink_msg_heartbeat_pack(2, uint8_t(100 + i), &hb, 18, 8, 0, 0, 4);
            (void)routing.check_and_forward(uint8_t(1 + i % 4), hb);
        }
        // A broadcast from the ground station on channel 0: every route is
        // walked, each other channel written once.
        mavlink_msg_param_request_list_pack(255, 190, &frame, 0, 0);
    }
};

State &state()
{
    static State s;
    return s;
}

} // namespace routing_bench
// ---- MAVLink routing (end)

// ---- ground-station send cycle (begin)
// One link on SERIAL0 (MAVLink 2, the default stream rates) of a front end
// without a vehicle: disarmed, mode 0, no sensors but what the board
// stand-ins give, so members without content count as sent. The port
// takes every byte and always has room, so the figure is the link's own
// work: scheduling, packing, checksums and the channel glue.
namespace gcs_bench {

class DiscardPort : public Empty::UARTDriver {
public:
    uint32_t txspace() override { return 8192; }
    bool is_initialized() override { return true; }

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override {}
    size_t _write(const uint8_t *, size_t size) override { return size; }
};

class Link : public GCS_MAVLINK {
public:
    using GCS_MAVLINK::GCS_MAVLINK;

protected:
    uint8_t sysid_my_gcs() const override { return 255; }
    uint8_t base_mode() const override { return MAV_MODE_FLAG_CUSTOM_MODE_ENABLED; }
    uint8_t vehicle_system_status() const override { return MAV_STATE_STANDBY; }
    uint32_t telem_delay() const override { return 0; }
};

class Front : public GCS {
public:
    uint32_t custom_mode() const override { return 0; }
    uint8_t frame_type() const override { return MAV_TYPE_GROUND_ROVER; }
    GCS_MAVLINK *chan(uint8_t i) override { return i < num_gcs() ? _link : nullptr; }
    const GCS_MAVLINK *chan(uint8_t i) const override { return i < num_gcs() ? _link : nullptr; }
    uint8_t sysid_this_mav() const override { return 1; }
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params,
                                         HK_HAL::UARTDriver &uart) override
    {
        _link = new (std::nothrow) Link(params, uart);
        return _link;
    }
    void open(HK_HAL::UARTDriver &port) { create_gcs_mavlink_backend(chan_parameters[0], port); }

private:
    GCS_MAVLINK *_link = nullptr;
};

struct State {
    HK_SerialManager serial; // SERIAL0: MAVLink 2
    DiscardPort port;
    Front front;
    GCS_MAVLINK *link = nullptr;
    State()
    {
        front.init();
        front.open(port);
        link = front.chan(0);
        if (link == nullptr) {
            HK_HAL::panic("gcs bench: no link on SERIAL0");
        }
        // The first cycle fills the buckets from the stream rates and
        // sends what is due at once.
        link->update_send();
    }
};

State &state()
{
    static State *s = new State();
    return *s;
}

} // namespace gcs_bench
// ---- ground-station send cycle (end)

// ---- fence and avoidance (begin)
// A 20-vertex inclusion polygon (100 m around the origin) in a RAM store
// under the fence area, the 300 m circle around home as well (type 6), and
// the vehicle 95 m north of home driving north at 2 m/s: closing on an
// edge with stop behaviour.
namespace fence_bench {

struct RamStorage final : HK_HAL::Storage {
    uint8_t bytes[StorageManager::STORAGE_SIZE] = {};
    void init() override {}
    void read_block(void *dst, uint16_t src, size_t n) override
    {
        if (n <= sizeof(bytes) && src <= sizeof(bytes) - n) {
            memcpy(dst, &bytes[src], n);
        }
    }
    void write_block(uint16_t dst, const void *src, size_t n) override
    {
        if (n <= sizeof(bytes) && dst <= sizeof(bytes) - n) {
            memcpy(&bytes[dst], src, n);
        }
    }
    void _timer_tick() override {}
    bool healthy() override { return true; }
    bool get_storage_ptr(void *&ptr, size_t &size) override
    {
        ptr = bytes;
        size = sizeof(bytes);
        return true;
    }
};

constexpr float NORTH_M = 95.0f;

struct Services final : QV_FenceServices, QV_AvoidServices {
    Location origin{-350000000, 1490000000, 58000, Location::AltFrame::ABSOLUTE};
    uint32_t now = 1000;
    uint32_t now_ms() const override { return now; }
    void send_text(uint8_t, const char *) override {}
    bool get_origin(Location &o) const override
    {
        o = origin;
        return true;
    }
    bool get_home(Location &h) const override { return get_origin(h); }
    bool get_location(Location &loc) const override
    {
        loc = origin;
        loc.offset(NORTH_M, 0.0f);
        return true;
    }
    bool get_relative_position_NED_home(Vector3<float> &ned_m) const override
    {
        ned_m = Vector3<float>(NORTH_M, 0.0f, 0.0f);
        return true;
    }
    void log_event(uint8_t) override {}
    void log_fence() override {}
    void request_fence_status() override {}
    bool get_position_NE_home_cm(Vector2<float> &p) const override
    {
        p = Vector2<float>(NORTH_M * 100.0f, 0.0f);
        return true;
    }
    bool get_position_NE_origin_cm(Vector2<float> &p) const override
    {
        return get_position_NE_home_cm(p);
    }
    void write_simple_avoidance(uint8_t, const Vector3<float> &, const Vector3<float> &,
                                bool) override
    {
    }
};

struct State {
    RamStorage storage;
    Services services;
    QV_Fence fence{services};
    QV_Avoid avoid{services};
    State()
    {
        StorageManager::set_store(&storage, nullptr);
        // The stored polygon, byte by byte as the loader keeps it.
        constexpr uint8_t N = 20;
        uint8_t area[4 + 2 + 8 * N + 1];
        area[0] = 0xEB;
        area[1] = area[2] = area[3] = 0;
        area[4] = 98;
        area[5] = N;
        for (uint8_t i = 0; i < N; i++) {
            const float a = 6.2831853f * float(i) / float(N);
            Location v = services.origin;
            v.offset(100.0f * cosf(a), 100.0f * sinf(a));
            memcpy(&area[6 + 8 * i], &v.lat, 4);
            memcpy(&area[10 + 8 * i], &v.lng, 4);
        }
        area[sizeof(area) - 1] = 99;
        StorageAccess fence_area(StorageManager::StorageFence);
        (void)fence_area.write_block(0, area, sizeof(area));
        fence.type.set(QV_Fence::TYPE_CIRCLE | QV_Fence::TYPE_POLYGON);
        fence.enable(true);
        fence.polyfence().init();
        (void)fence.polyfence().load_from_eeprom();
        avoid.accel_max.set(0.0f);
    }
};

State &state()
{
    static State *s = new State();
    return *s;
}

} // namespace fence_bench
// ---- fence and avoidance (end)

// ---- SmartRTL (begin)
// A full 500-point path: a zig-zag of 2.5 m steps 1.5 m either side of a
// line, which simplification keeps whole and which never crosses itself,
// so a loop scan covers every pair of segments. The full-path rows run
// with the step time limit off (the clock stands still). The bench board's
// clock only moves when told, so for the bounded step each clock read
// counts as one microsecond: the step ends after 200 loop-scan pairs,
// and the row gives their cost against the 200 us budget.
namespace srtl_bench {
struct Services : HK_SmartRTL_Services {
    bool real_clock = false;
    uint32_t reads = 0;
    HK_HAL::Semaphore *sem = nullptr;
    uint32_t millis() override { return 1000; }
    uint32_t micros() override { return real_clock ? ++reads : 0; }
    bool position_ned(Vector3<float> &) override { return false; }
    void write_log(bool, uint16_t, uint16_t, uint8_t, const Vector3<float> &) override {}
    void send_text(uint8_t, const char *) override {}
    void register_io_process(Functor<void>) override {}
    HK_HAL::Semaphore *new_semaphore() override { return sem; }
};
struct NoWaitSemaphore : HK_HAL::Semaphore {
    bool take(uint32_t) override { return true; }
    bool take_nonblocking() override { return true; }
    bool give() override { return true; }
};
struct Bench {
    Services services;
    NoWaitSemaphore sem;
    HK_SmartRTL store{true};
    Bench()
    {
        services.sem = &sem;
        store.points_param().set(500);
        store.set_services(&services);
        store.init();
        store.set_home(true, Vector3<float>());
        for (int k = 1; k < 500; k++) {
            store.update(true, Vector3<float>(2.5f * float(k), (k % 2) != 0 ? 1.5f : -1.5f, 0.0f));
        }
    }
};
Bench &bench_state()
{
    static Bench *b = new Bench();
    return *b;
}
} // namespace srtl_bench
// ---- SmartRTL (end)

// ---- precland (begin)
// The 400 Hz task's worst step: the filter settled on a companion's target
// 12 m ahead, a new measurement every call (each call is 2.5 ms on the
// services' own clock), so every step predicts, tests, fuses and carries
// the estimate through the 8-frame lag ring. Budget 50 us (8 400 cycles).
namespace pl_bench {
struct Services : QV_PrecLand_Services {
    uint64_t us = 1000000;
    uint32_t millis() override { return uint32_t(us / 1000U); }
    uint64_t micros64() override { return us; }
    void inertial(QV_PrecLand_Inertial &frame) override
    {
        frame.body_to_ned = Matrix3<float>(0.8f, -0.6f, 0.0f, 0.6f, 0.8f, 0.0f, 0.0f, 0.0f, 1.0f);
        frame.corrected_dv = Vector3<float>(0.001f, -0.002f, 0.0f);
        frame.vel_ned = Vector3<float>(0.5f, 0.1f, 0.0f);
        frame.valid = true;
    }
    Vector3<float> gyro() override { return Vector3<float>(0.01f, -0.02f, 0.1f); }
    Vector3<float> imu_pos_offset() override { return Vector3<float>(0.1f, 0.0f, -0.05f); }
    bool position_ne(Vector2<float> &pos) override
    {
        pos = Vector2<float>(3.0f, 4.0f);
        return true;
    }
    void send_text(uint8_t, const char *) override {}
    void write_log(const QV_PrecLand_LogFields &) override {}
};
struct Bench {
    Services services;
    QV_PrecLand precland;
    mavlink_message_t msg{};
    uint32_t n = 0;
    Bench()
    {
        precland.enabled_param().set(1);
        precland.type_param().set(QV_PrecLand::TYPE_COMPANION);
        precland.set_services(&services);
        precland.init(400);
        for (int i = 0; i < 1000; i++) {
            step();
        }
    }
    void step()
    {
        services.us += 2500;
        mavlink_landing_target_t p{};
        p.frame = 12;
        p.position_valid = 1;
        p.y = (n++ % 2U) != 0 ? 0.005f : -0.005f;
        p.z = 12.0f;
        p.distance = 12.0f;
        (void)mavlink_msg_landing_target_encode(1, 191, &msg, &p);
        precland.handle_msg(msg, services.millis());
        precland.update(0, false);
    }
};
Bench &bench_state()
{
    static Bench *b = new Bench();
    return *b;
}
} // namespace pl_bench
// ---- precland (end)

// ---- path planner (begin)
// Fence F: a 20-vertex inclusion star (radii 200 m and 150 m alternating,
// so 10 reflex corners) with five exclusion pentagons of 10 m radius at
// 80 m from its centre: 35 graph points, the size a 416-byte fence area
// holds (377 bytes, 45 items). The worst case the area allows: 31
// exclusion circles, 186 points. The vehicle stands 100 m south of the
// centre, its destination 100 m north; a pentagon sits on the line.
namespace oa_bench {
struct Fence : HK_OAFenceView {
    Vector2<float> star[20];
    Vector2<float> pentagons[5][5];
    Vector2<float> circles[31];
    bool use_circles = false;
    uint32_t load_ms = 1;
    Fence()
    {
        for (int k = 0; k < 20; k++) {
            const float a = float(k) * 18.0f * HK_DEG_TO_RAD;
            const float r_cm = (k % 2 == 0 ? 200.0f : 150.0f) * 100.0f;
            star[k] = Vector2<float>(r_cm * cosf(a), r_cm * sinf(a));
        }
        for (int p = 0; p < 5; p++) {
            const float pa = (float(p) * 72.0f + 90.0f) * HK_DEG_TO_RAD;
            const Vector2<float> c(8000.0f * sinf(pa), 8000.0f * cosf(pa));
            for (int k = 0; k < 5; k++) {
                const float a = float(k) * 72.0f * HK_DEG_TO_RAD;
                pentagons[p][k] = c + Vector2<float>(1000.0f * cosf(a), 1000.0f * sinf(a));
            }
        }
        for (int k = 0; k < 31; k++) {
            circles[k] = Vector2<float>(float(k % 6) * 3000.0f - 7500.0f,
                                        float(k / 6) * 3000.0f - 7500.0f);
        }
    }
    HK_HAL::Semaphore *semaphore() override { return nullptr; }
    uint32_t load_time_ms() const override { return load_ms; }
    uint8_t num_inclusion_polygons() const override { return use_circles ? 0 : 1; }
    uint8_t num_exclusion_polygons() const override { return use_circles ? 0 : 5; }
    uint8_t num_inclusion_circles() const override { return 0; }
    uint8_t num_exclusion_circles() const override { return use_circles ? 31 : 0; }
    const Vector2<float> *get_inclusion_polygon(uint8_t i, uint8_t &count) const override
    {
        count = (!use_circles && i == 0) ? 20 : 0;
        return count != 0 ? star : nullptr;
    }
    const Vector2<float> *get_exclusion_polygon(uint8_t i, uint8_t &count) const override
    {
        count = (!use_circles && i < 5) ? 5 : 0;
        return count != 0 ? pentagons[i] : nullptr;
    }
    bool get_inclusion_circle(uint8_t, Vector2<float> &, float &) const override { return false; }
    bool get_exclusion_circle(uint8_t i, Vector2<float> &c, float &r) const override
    {
        if (!use_circles || i >= 31) {
            return false;
        }
        c = circles[i];
        r = 5.0f;
        return true;
    }
};
struct Services : HK_OAServices {
    Fence fence_view;
    HK_OAContext ctx;
    uint32_t now_ms() const override { return 10000; }
    uint64_t now_us() const override { return 10000000; }
    void delay_ms(uint16_t) override {}
    void send_text(uint8_t, const char *) override {}
    void write_log(const void *, uint16_t) override {}
    HK_HAL::Semaphore *new_semaphore() override { return nullptr; }
    bool start_thread(Functor<void>) override { return true; }
    void get_context(HK_OAContext &c, Vector2<float> &gv) override
    {
        c = ctx;
        gv = Vector2<float>();
    }
    HK_OAFenceView &fence() override { return fence_view; }
};
struct Bench {
    Services services;
    HK_OADijkstra dijkstra{services, services.fence_view};
    HK_OABendyRuler bendy{services, services.fence_view, nullptr};
    HK_OAPathPlanner planner{services};
    Location origin{-353632610, 1491652300, 0, Location::AltFrame::ABSOLUTE};
    Location current = origin;
    Location destination = origin;
    Location o_new, d_new, n_new;
    bool clear = false;
    Bench()
    {
        services.ctx.have_origin = true;
        services.ctx.ekf_origin = origin;
        services.ctx.fence_types = HK_OAContext::FENCE_POLYGON;
        services.ctx.fence_margin_m = 2.0f;
        current.offset(-100.0f, 0.0f);
        destination.offset(100.0f, 0.0f);
        dijkstra.set_margin(5.0f);
        bendy.set_margin_goal(5.0f);
        bendy.fill_context(services.ctx);
        planner._type.set(2);
        planner.init();
    }
    void dijkstra_update()
    {
        (void)dijkstra.update(services.ctx, current, destination, Location(), o_new, d_new, n_new,
                              clear);
    }
};
Bench &bench_state()
{
    static Bench *b = new Bench();
    return *b;
}
} // namespace oa_bench
// ---- path planner (end)

const HK_Benchmark BENCHMARKS[] = {
    // ---- MAVLink routing (begin)
    // Runs for every received frame: at 100 frames/s, this row x 100 per s.
    {"MAVLink broadcast frame, 20 routes (MAVLink_routing::check_and_forward)",
     [](uint32_t) {
         routing_bench::State &s = routing_bench::state();
         bench.crc = s.routing.check_and_forward(0, s.frame) ? 1U : 0U;
     }},
    // ---- MAVLink routing (end)
    // ---- ground-station send cycle (begin)
    // Once a second per link, from the 50 Hz send task: HEARTBEAT and every
    // 1 Hz default stream due together, against the task's 1000 us.
    {"MAVLink send cycle, default streams due (GCS_MAVLINK::update_send)",
     [](uint32_t) {
         gcs_bench::State &s = gcs_bench::state();
         HK_BenchBoard::advance_us(1000000);
         s.link->update_send();
     }},
    // The other 49 passes of each second: nothing due.
    {"MAVLink send cycle, nothing due (GCS_MAVLINK::update_send)",
     [](uint32_t) { gcs_bench::state().link->update_send(); }},
    // ---- ground-station send cycle (end)
    {"Vector3f rotate",
     [](uint32_t r) {
         bench.v_out = bench.v;
         bench.v_out.rotate(Rotation(r));
     },
     ROTATION_MAX, ROTATION_NAMES},
    {"Quaternion multiply", [](uint32_t) { bench.q_out = bench.q * bench.q_step; }},
    {"Quaternion normalize", [](uint32_t) { bench.q.normalize(); }},
    {"Quaternion rotate Vector3f", [](uint32_t) { bench.v_out = bench.q * bench.v; }},
    {"Quaternion to_euler",
     [](uint32_t) { bench.q.to_euler(bench.euler_out.x, bench.euler_out.y, bench.euler_out.z); }},
    {"Matrix3f times Vector3f", [](uint32_t) { bench.v_out = bench.m * bench.v; }},
    {"LowPassFilter2p<float> step", [](uint32_t) { bench.out = bench.lpf2p.apply(bench.x); }},
    {"LowPassFilter2p<Vector3f> step",
     [](uint32_t) { bench.out_vec = bench.lpf2p_vec.apply(bench.v); }},
    {"NotchFilter<float> step", [](uint32_t) { bench.out = bench.notch.apply(bench.x); }},
    {"NotchFilter<Vector3f> step",
     [](uint32_t) { bench.out_vec = bench.notch_vec.apply(bench.v); }},
    {"QV_PID update_all",
     [](uint32_t) {
         bench.out = bench.pid.update_all(bench.target, bench.measurement, LOOP_DT_S);
     }},
    {"SCurve advance_target_along_track (cruise)",
     [](uint32_t) {
         bench.leg.advance_target_along_track(bench.leg_prev, bench.leg_next, 2.0f, 3.0f, true,
                                              LOOP_DT_S, bench.target_pos, bench.target_vel,
                                              bench.target_accel);
     }},
    {"sqrt_controller",
     [](uint32_t) { bench.out = sqrt_controller(bench.error, 2.0f, 5.0f, LOOP_DT_S); }},
    {"crc_crc32 of 1 KB (table)",
     [](uint32_t) { bench.crc = crc_crc32(~0u, bench.block, CRC_BLOCK_BYTES); }},
    {"crc32_small of 1 KB (bitwise)",
     [](uint32_t) { bench.crc = crc32_small(~0u, bench.block, CRC_BLOCK_BYTES); }},
    {"log record pack: \"Qffffff\" (35 bytes)",
     [](uint32_t) {
         bench.length = HK_LogFormat::pack(
             bench.record, sizeof(bench.record), 200, "Qffffff", uint64_t(bench.crc),
             static_cast<double>(bench.x), static_cast<double>(bench.y),
             static_cast<double>(bench.out), static_cast<double>(bench.x),
             static_cast<double>(bench.y), static_cast<double>(bench.value));
     }},
    {"printing engine: \"%.3f\" of -1234.5678",
     [](uint32_t) {
         bench.length = HK_HAL::Util::snprintf(bench.text, sizeof(bench.text), "%.3f",
                                               static_cast<double>(bench.value));
     }},
    {"HK_Declination get_mag_field_ef",
     [](uint32_t) {
         (void)HK_Declination::get_mag_field_ef(bench.lat_deg, bench.lon_deg, bench.out,
                                                bench.declination_deg, bench.inclination_deg);
     }},
    // --- barometers ---
    {"HK_Baro_BMP280 temperature and pressure",
     [](uint32_t) {
         const int32_t t_fine = HK_Baro_BMP280::compensate_t_fine(
             bench.bmp280_cal, bench.bmp280_adc_t, bench.bmp280_temp_cdeg);
         (void)HK_Baro_BMP280::compensate_pressure_q8(bench.bmp280_cal, t_fine, bench.bmp280_adc_p,
                                                      bench.bmp280_pressure_q8);
     }},
    // --- end barometers ---
    // ---- compass (begin)
    {"compass accumulate_sample, every step",
     [](uint32_t) {
         CompassBench &b = compass_bench();
         Vector3f f = b.field;
         f.x += (b.n++ & 1U) ? 1.5f : -1.5f;
         b.driver->accumulate_sample(f, 0, 10);
     }},
    // ---- compass (end)
    // ---- GPS (begin)
    {"u-blox: one 100-byte NAV-PVT frame, parse and time of week",
     [](uint32_t) {
         GpsBench &b = gps_bench();
         HK_BenchBoard::advance_us(200000);
         const uint8_t *f = b.frames[b.n++ & 1U];
         for (uint16_t i = 0; i < GpsBench::FRAME_LEN; i++) {
             b.fixes += b.driver->process_byte(f[i]) ? 1U : 0U;
         }
     }},
    // ---- GPS (end)
    // ---- airspeed (begin)
    {"HK_Airspeed::update, pitot chip and water speed (a VHW sentence)",
     [](uint32_t) {
         AirspeedBench &b = airspeed_bench();
         HK_BenchBoard::advance_us(100000);
         b.pitot->sample(b.n++);
         b.port.refill();
         b.airspeed.update();
     }},
    {"HK_WindVane::update, NMEA direction and speed (an MWV sentence)",
     [](uint32_t) {
         WindVaneBench &b = windvane_bench();
         b.port.refill();
         b.vane.update();
     }},
    {"HK_OpticalFlow::update, CXOF (one frame)",
     [](uint32_t) {
         FlowBench &b = flow_bench();
         HK_BenchBoard::advance_us(20000);
         b.port.refill();
         b.flow.update();
     }},
    // ---- visual odometry (begin)
    {"HK_VisualOdom::handle_pose_estimate, tracking camera (rotated)",
     [](uint32_t) {
         VisualOdomBench &b = visualodom_bench();
         HK_BenchBoard::advance_us(33333);
         b.x_m += 0.01f;
         b.vo.handle_pose_estimate(0, 0, b.x_m, 0.5f, -0.2f, b.att, 0.05f, 0.05f, 0, 80);
     }},
    // ---- visual odometry (end)
    // ---- airspeed (end)
    // ---- SmartRTL (begin)
    {"SmartRTL: simplify a full 500-point path",
     [](uint32_t) {
         srtl_bench::Bench &b = srtl_bench::bench_state();
         b.services.real_clock = false;
         b.store.reset_simplification();
         b.store.restart_simplification(b.store.get_num_points());
         b.store.detect_simplifications();
     }},
    {"SmartRTL: loop detection over a full 500-point path",
     [](uint32_t) {
         srtl_bench::Bench &b = srtl_bench::bench_state();
         b.services.real_clock = false;
         b.store.reset_pruning();
         b.store.restart_pruning(b.store.get_num_points());
         b.store.detect_loops();
     }},
    {"SmartRTL: one bounded background step (200 scan pairs)",
     [](uint32_t) {
         srtl_bench::Bench &b = srtl_bench::bench_state();
         b.services.real_clock = true;
         if (b.store.prune_complete()) {
             b.store.reset_pruning();
             b.store.restart_pruning(b.store.get_num_points());
         }
         b.store.detect_loops();
     }},
    // ---- SmartRTL (end)
    // ---- precland (begin)
    {"precland: update with the Kalman filter",
     [](uint32_t) {
         pl_bench::Bench &b = pl_bench::bench_state();
         b.step();
     }},
    // ---- precland (end)
    // ---- path planner (begin)
    // The "avoidance" thread's budget: one run, rebuild included, within
    // the second on 40 % of the 168 MHz core (67 M cycles).
    {"Dijkstra: visibility graph build, fence F",
     [](uint32_t) {
         oa_bench::Bench &b = oa_bench::bench_state();
         b.services.fence_view.use_circles = false;
         b.services.fence_view.load_ms++;
         b.dijkstra_update();
     }},
    {"Dijkstra: shortest path across fence F",
     [](uint32_t) {
         oa_bench::Bench &b = oa_bench::bench_state();
         b.dijkstra.recalculate_path();
         b.dijkstra_update();
     }},
    {"Dijkstra: one update handing out a point",
     [](uint32_t) { oa_bench::bench_state().dijkstra_update(); }},
    {"BendyRuler: one update, straight line blocked by fence F",
     [](uint32_t) {
         oa_bench::Bench &b = oa_bench::bench_state();
         b.services.fence_view.use_circles = false;
         HK_OABendyRuler::OABendyType type;
         // 15 m short of the pentagon on the line.
         Location from = b.origin;
         from.offset(65.0f, 0.0f);
         (void)b.bendy.update(b.services.ctx, from, b.destination, Vector2<float>(), b.o_new,
                              b.d_new, type, false);
     }},
    {"Dijkstra: graph build, 31 exclusion circles",
     [](uint32_t) {
         oa_bench::Bench &b = oa_bench::bench_state();
         b.services.fence_view.use_circles = true;
         b.services.fence_view.load_ms++;
         b.dijkstra_update();
         b.services.fence_view.use_circles = false;
         b.services.fence_view.load_ms++;
     }},
    // Main thread, inside update_current_mode's 200 us (33 600 cycles).
    {"path planner: one mission_avoidance",
     [](uint32_t) {
         oa_bench::Bench &b = oa_bench::bench_state();
         Location o, d, n;
         bool clear = false;
         HK_OAPathPlanner::OAPathPlannerUsed used;
         (void)b.planner.mission_avoidance(b.current, b.current, b.destination, Location(), o, d,
                                           n, clear, used);
     }},
    // ---- path planner (end)
    // ---- rangefinder (begin)
    {"rangefinder: TFmini get_reading, two 9-byte frames",
     [](uint32_t) {
         RangeFinderBench &b = rangefinder_bench();
         b.port.refill();
         (void)b.tfmini->get_reading(b.distance_m);
     }},
    {"rangefinder: update with one serial instance",
     [](uint32_t) {
         RangeFinderBench &b = rangefinder_bench();
         HK_BenchBoard::advance_us(20000);
         b.front_port.refill();
         b.rf.update();
     }},
    {"rangefinder: Benewake CAN handle_frame, one frame",
     [](uint32_t) {
         RangeFinderBench &b = rangefinder_bench();
         (void)b.can_lidar->handle_frame(b.can_frame);
     }},
    // ---- rangefinder (end)
    // ---- compass calibration (begin)
    {"compass calibrator ellipsoid fit step, 300 samples",
     [](uint32_t) { calibrator_bench().run_ellipsoid_fit(); }},
    // ---- compass calibration (end)
    {"JitterCorrection correct_offboard_timestamp_usec",
     [](uint32_t) {
         bench.remote_us += 20000;
         bench.corrected_us =
             bench.jitter.correct_offboard_timestamp_usec(bench.remote_us, bench.remote_us + 1500);
     }},
    {"DShot frame fill, one channel",
     [](uint32_t) {
         const uint16_t value = ChibiOS::DshotFrame::value_for_width(bench.width_us, false);
         ChibiOS::DshotFrame::fill_slots(bench.dshot_buffer, 2,
                                         ChibiOS::DshotFrame::packet(value, false), 6, 3);
     }},
    {"serial queue: 64 bytes in and out",
     [](uint32_t) {
         static HK_ByteQueue queue;
         for (uint8_t i = 0; i < 64; i++) {
             (void)hk_queue_putI(&queue, i);
         }
         uint8_t b = 0;
         while (hk_queue_getI(&queue, &b)) {
             bench.length += b;
         }
     }},
    {"SBUS: one 25-byte frame through the locked front end",
     [](uint32_t) {
         rc_lock(HK_RCProtocol::SBUS);
         rc_feed(*bench.rc, bench.rc_services, bench.sbus_frame, 25, 100000);
         bench.rc->read(bench.rc_values, 18);
     }},
    {"CRSF: one 26-byte RC frame through the locked front end",
     [](uint32_t) {
         rc_lock(HK_RCProtocol::CRSF);
         rc_feed(*bench.rc, bench.rc_services, bench.crsf_frame, 26, 416666);
         bench.rc->read(bench.rc_values, 18);
     }},
    {"GHST: one telemetry frame request",
     [](uint32_t) {
         GhostBenchState &g = ghost_bench();
         g.now_ms += 4;
         bench.length +=
             HK_GHST_Telem::get_telem_data(bench.ghost_frame, sizeof(bench.ghost_frame), true) ? 1
                                                                                               : 0;
     }},
    {"passthrough: one scheduler choice and packet (17 kinds)",
     [](uint32_t) {
         HK_Frsky_SPort_Passthrough &pass = passthrough_bench();
         ghost_bench().now_ms += 12;
         HK_Frsky_Backend::sport_packet_t packet{};
         uint8_t count = 0;
         bench.length += pass.get_telem_data(&packet, count, 1) ? 1 : 0;
     }},
    {"quadrature edge through the wheel decoder",
     [](uint32_t) {
         bench.edge_us += 50;
         bench.channel_a = !bench.channel_a;
         bench.quadrature.edge(true, bench.channel_a, bench.edge_us);
     }},
    {"RPM pulse edge",
     [](uint32_t) {
         bench.edge_us += 10000;
         bench.rpm_pulses.pulse(bench.edge_us);
     }},
    // ---- GSF yaw estimator (begin)
    {"GSF update", [](uint32_t) { gsf_bench().step(true); }},
    {"GSF update, prediction only", [](uint32_t) { gsf_bench().step(false); }},
    // ---- GSF yaw estimator (end)
    // ---- EKF3 covariance prediction (begin)
    {"EKF3 CovariancePrediction",
     [](uint32_t r) {
         CovBench &b = cov_bench();
         ekf3_covariance::predict(b.P, b.in, COV_LIMITS[r], b.nextP);
     },
     2, COV_LIMIT_NAMES},
    // ---- EKF3 covariance prediction (end)
    {"DCM update",
     [](uint32_t) {
         bench.dcm_sensors.advance();
         bench.ahrs.dcm().update();
     }},
    {"IMU gyro and accel sample through the back end",
     [](uint32_t) { ins_sample(ins_for(false), 0); }},
    {"IMU gyro and accel sample, 3-harmonic notch set",
     [](uint32_t) { ins_sample(ins_for(true), 0); }},
    {"IMU gyro and accel samples of two IMUs (update()'s inputs)",
     [](uint32_t) {
         Ins &s = ins_for(false);
         s.imu[0]->sample(bench.gyro_rad_s, bench.accel_m_s2);
         s.imu[1]->sample(bench.gyro_rad_s, bench.accel_m_s2);
     }},
    {"HK_InertialSensor update(), two IMUs (with their samples)",
     [](uint32_t) {
         Ins &s = ins_for(false);
         s.imu[0]->deliver_on_accumulate = true;
         s.imu[1]->deliver_on_accumulate = true;
         s.ins.update();
     }},
    {"SRV_Channels calc_pwm, 16 outputs",
     [](uint32_t) {
         outputs_for(true);
         outputs().srv.calc_pwm();
     }},
    {"mixer output, skid frame (armed, steering and throttle)",
     [](uint32_t) {
         outputs_for(false);
         HK_MotorsUGV &m = outputs().motors;
         m.set_steering(bench.steering_cd);
         m.set_throttle(bench.throttle_pct);
         m.output(true, bench.ground_speed_m_s, LOOP_DT_S);
     }},
    // SHA-256 runs over the key, header, payload, checksum, link id and
    // stamp: 60 bytes (two blocks) for a HEARTBEAT, 306 (five) for 255
    // payload bytes.
    {"MAVLink frame signature, HEARTBEAT (HK_MAVLinkSigning::sign)",
     [](uint32_t) {
         HK_MAVLinkSigning::sign(bench.signing, bench.frame, 10 + 9, bench.signature);
     }},
    {"MAVLink frame signature, 255-byte payload",
     [](uint32_t) {
         HK_MAVLinkSigning::sign(bench.signing, bench.frame, 10 + 255, bench.signature);
     }},
    {"steering and speed: one get_steering_out_rate plus one get_throttle_out_speed",
     [](uint32_t) {
         VT_AttitudeControl &c = steer_speed_bench();
         bench.out = c.get_steering_out_rate(0.5f, false, false, LOOP_DT_S) +
                     c.get_throttle_out_speed(2.2f, false, false, 2.0f, 0.5f, LOOP_DT_S);
     }},
    // The fence task's budget is 200 us (33 600 cycles); avoidance runs
    // inside update_current_mode (33 600 cycles at 400 Hz).
    {"fence: one QV_Fence::check, 20-vertex inclusion polygon",
     [](uint32_t) {
         fence_bench::State &f = fence_bench::state();
         f.services.now += 100;
         bench.out = float(f.fence.check());
     }},
    {"avoidance: one adjust_velocity, circle and that polygon, stop, closing on an edge",
     [](uint32_t) {
         fence_bench::State &f = fence_bench::state();
         f.services.now += 3;
         Vector3<float> vel(200.0f, 0.0f, 0.0f);
         bool back = false;
         f.avoid.adjust_velocity(vel, back, 0.2f, 100.0f, 0.2f, 100.0f, LOOP_DT_S);
         bench.out = vel.x;
     }},
    {"waypoint navigation: one VT_WPNav_OA::update on an S-curve leg (position controller "
     "included)",
     [](uint32_t) {
         WPNavBench &b = wpnav_bench();
         b.nav.update(LOOP_DT_S);
         bench.out = b.nav.get_speed() + b.nav.get_turn_rate_rads();
     }},
    {"EKF3 UpdateStrapdownEquationsNED",
     [](uint32_t) { NavEKF3_core_bench::strapdown(*ekf_bench().core); }},
    {"EKF3 calcOutputStates", // 11-record history
     [](uint32_t) { NavEKF3_core_bench::outputs(*ekf_bench().core); }},
    {"EKF3 lane predict step", // readIMUData, strapdown, covariance, outputs at 50 Hz
     [](uint32_t) {
         EkfBench &e = ekf_bench();
         e.next_sample();
         NavEKF3_core_bench::predict_step(*e.core);
     }},
    {"EKF3 GPS vel/pos fusion", // FuseVelPosNED: five GPS observations and a baro height
     [](uint32_t) { NavEKF3_core_bench::fuse_gps(*ekf_bench().core); }},
    // ---- EKF3 heading fusion (begin)
    {"EKF3 magnetometer fusion", // three axes, limit 21
     [](uint32_t) { NavEKF3_core_bench::mag_fusion(heading_core(true)); }},
    {"EKF3 heading fusion", // compass heading, limit 15
     [](uint32_t) { NavEKF3_core_bench::heading_fusion(heading_core(false)); }},
    // ---- EKF3 heading fusion (end)
    // ---- EKF3 optical flow (begin)
    {"EKF3 optical flow fusion", // covariance restore + FuseOptFlow, two axes, limit 15
     [](uint32_t) { NavEKF3_core_bench::flow_fusion(flow_core()); }},
    // ---- EKF3 optical flow (end)
    // ---- EKF3 lane budget (begin)
    {"EKF3 predict part: readIMUData",
     [](uint32_t) {
         EkfBench &e = ekf_bench();
         e.next_sample();
         NavEKF3_core_bench::read_imu(*e.core);
     }},
    {"EKF3 predict part: the data access layer's new frame (in the readIMUData row)",
     [](uint32_t) { ekf_bench().next_sample(); }},
    {"EKF3 predict part: learnInactiveBiases",
     [](uint32_t) { NavEKF3_core_bench::learn_inactive(*ekf_bench().core); }},
    {"EKF3 predict part: updateMovementCheck",
     [](uint32_t) { NavEKF3_core_bench::movement_check(*ekf_bench().core); }},
    {"EKF3 predict part: core CovariancePrediction (noise, propagation, limits; limit 15)",
     [](uint32_t) { NavEKF3_core_bench::covariance(*ekf_bench().core); }},
    {"EKF3 predict part: ConstrainVariances",
     [](uint32_t) { NavEKF3_core_bench::constrain_variances(*ekf_bench().core); }},
    {"EKF3 predict part: calcTiltErrorVariance",
     [](uint32_t) { NavEKF3_core_bench::tilt_variance(*ekf_bench().core); }},
    {"EKF3 GPS part: 24x24 covariance restore (the next row's first step)",
     [](uint32_t) { NavEKF3_core_bench::restore_P(gps_core()); }},
    {"EKF3 GPS part: covariance restore + one scalar update (fuseVelPosState, limit 15)",
     [](uint32_t) { NavEKF3_core_bench::gps_scalar(gps_core()); }},
    {"EKF3 magnetometer part: Jacobian of three axes (mag_jacobian)",
     [](uint32_t) {
         float H[3][7];
         NavEKF3_core_bench::mag_observe(heading_core(true), H);
         bench.out = H[0][0];
     }},
    {"EKF3 magnetometer part: one axis's gains, check and update (limit 21)",
     [](uint32_t) { NavEKF3_core_bench::mag_scalar(heading_core(true)); }},
    {"AHRS update, two lanes, 50 Hz", // both EKF3 lanes, the DCM; GPS at 5 Hz, compass
     [](uint32_t) {
         AhrsLanesBench &b = ahrs_lanes_bench();
         HK::dal().set_sensors(&b.sensors);
         b.step();
     }},
    // ---- EKF3 lane budget (end)
    {"sinf (runtime library)", [](uint32_t) { bench.out = sinf(bench.x); }},
    {"atan2f (runtime library)", [](uint32_t) { bench.out = atan2f(bench.y, bench.x); }},
    {"sqrtf (runtime library)", [](uint32_t) { bench.out = sqrtf(bench.x); }},
    // ---- CAN forwarding (begin)
    // A full 1 Mbit/s bus carries about 7 700 extended frames a second.
    {"CAN frame forwarded to the GCS, 16-id filter (HK_CANManager::can_frame_callback)",
     [](uint32_t) {
         can_bench::State &s = can_bench::state();
         s.mgr.can_frame_callback(0, s.frame);
     }},
    // ---- CAN forwarding (end)
    // ---- DroneCAN transport (begin)
    {"DroneCAN reassembly: GNSS fix, 62 bytes in 10 frames (Canard::Core)",
     [](uint32_t) {
         dronecan_bench::State &s = dronecan_bench::state();
         for (const Canard::Frame &f : s.frames) {
             (void)s.rx.handle_rx_frame(f, 1000);
         }
     }},
    {"DroneCAN decode: GNSS fix, 62 bytes (generated Fix2 decoder)",
     [](uint32_t) {
         dronecan_bench::State &s = dronecan_bench::state();
         (void)s.fix.decode(s.payload, s.length);
     }},
    // ---- DroneCAN transport (end)
    // ---- DroneCAN node (begin)
    // Part of the output push: inside the 200 µs (33 600 cycles) of set_servos.
    {"DroneCAN ESC push: 4 channels, RawCommand sent (HK_DroneCAN::SRV_push_servos)",
     [](uint32_t) { dronecan_node_bench::state().node.SRV_push_servos(); }},
    // ---- DroneCAN node (end)
    {"thread switch pair (semaphore hand-off)",
     [](uint32_t) { chSemSignal(hk_bench_kernel_partner()); }},
    // ---- PiccoloCAN (begin)
    // Last: it gives the outputs its own functions. Inside the driver's
    // 1 ms tick (168 000 cycles).
    {"PiccoloCAN output push and ESC messages, 16 ESCs armed (update + send_esc_messages)",
     [](uint32_t) {
         piccolo_bench::State &s = piccolo_bench::state();
         s.driver->update();
         s.driver->send_esc_messages();
     }},
    // ---- PiccoloCAN (end)
};

} // namespace

int main()
{
    HK_Semihost::write("Halvark firmware on the emulated Cortex-M4F: instructions per call\n");
    HK_BenchRunner runner;
    if (!runner.calibrate()) {
        return 1;
    }
    runner.run(BENCHMARKS, sizeof(BENCHMARKS) / sizeof(BENCHMARKS[0]));
    if (!NavEKF3_core_bench::chip_paths_ok(bench.ahrs.ekf())) {
        HK_Semihost::write("check failed: the chip's covariance clears or mirror differ from "
                           "the portable code\n");
        return 1;
    }
    // The estimator's budgets (estimated cycles = instructions x 2): the
    // 50 Hz loop gives the AHRS update a 400 us slot, 67200 cycles at
    // 168 MHz, for two lanes and the DCM.
    HK_Semihost::write("budget: EKF3 lane predict step + its fusion < 28000 cycles\n");
    HK_Semihost::write("budget: ahrs_update, two lanes and the DCM < 67200 cycles (400 us)\n");
    return 0;
}
