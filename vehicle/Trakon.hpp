#pragma once
// Trakon: the vehicle, the application itself. It holds every component
// of the autopilot the firmware hosts, answers the operations the vehicle
// base (HK_Vehicle) leaves to the vehicle, loads the parameters, brings the
// subsystems up in a fixed order and hands the scheduler its task table:
// read the radio, update the estimate, run the current driving mode, mix
// and write the outputs, then read the slower sensors, log, serve the
// ground-station links and check the failsafes. It owns the mode change
// (set_mode), the home position, the arming object, the failsafes, the
// motor test and cruise learning.
//
// The board's services (TrakonBoardServices) answer from its members.
//
// Two ways to build it: Trakon() is the firmware's, with its own
// neighbours (TrakonServices) and scheduler semaphore, and installs the
// console texts and the parameter semaphores in setup();
// Trakon(services, sem) runs the vehicle over neighbours a test supplies
// and leaves that wiring to the test. One vehicle at a time ("Too many
// Vehicles"). Everything runs on the main thread under the scheduler
// semaphore, except failsafe_check(), which the 1 kHz timer thread runs.
//
// Neighbours this firmware does not host yet answer through the vehicle's
// own calls below as absent: no terrain data.

#include "board_port/Semaphore.hpp"
#include "core/common/Location.hpp"
#include "core/filter/LowPassFilter.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "can/HK_CANManager.hpp"
#include "can/HK_CANRangeFinderHub.hpp"
#include "core/mainloop/HK_SampleSource.hpp"
#include "core/mainloop/HK_Stats.hpp"
#include "core/mainloop/HK_Vehicle.hpp"
#include "core/mainloop/HK_VehicleServices.hpp"
#include "core/param/HK_Filesystem_Param.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "estimation/ahrs/HK_AHRS_FrontEnds.hpp"
#include "io/rc/RCMapper.hpp"
#include "io/button/ButtonBoardHAL.hpp"
#include "io/button/HK_Button.hpp"
#include "io/notify/HK_Notify.hpp"
#include "io/notify/NotifyBoardHAL.hpp"
#include "io/rssi/HK_RSSI.hpp"
#include "io/rssi/RSSISourcesHAL.hpp"
#include "io/vtx/HK_VideoTX.hpp"
#include "sensors/airspeed/HK_Airspeed.hpp"
#include "sensors/baro/HK_Baro.hpp"
#include "sensors/compass/HK_Compass.hpp"
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/rangefinder/RangeFinder.hpp"
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"
#include "sensors/rpm/HK_RPM.hpp"
#include "sensors/opticalflow/HK_OpticalFlow.hpp"
#include "sensors/visualodom/HK_VisualOdom.hpp"
#include "sensors/windvane/HK_WindVane.hpp"
#include "sensors/wheelencoder/HK_WheelEncoder.hpp"
#include "sensors/wheelencoder/HK_WheelRateControl.hpp"
#include "vehicle/GCS_Trakon.hpp"
#include "vehicle/HK_AirspeedLinks.hpp"
#include "vehicle/HK_OpticalFlowLinks.hpp"
#include "vehicle/HK_VisualOdomLinks.hpp"
#include "vehicle/HK_WindVaneLinks.hpp"
#include "vehicle/HK_CompassLinks.hpp"
#include "vehicle/HK_GpsLinks.hpp"
#include "vehicle/HK_ExternalControl_Trakon.hpp"
#include "vehicle/HK_LoggerBoardServices.hpp"
#include "vehicle/HK_RCPassthroughSource.hpp"
#include "vehicle/HK_SensorLinks.hpp"
#include "vehicle/RC_Channels_Trakon.hpp"
#include "vehicle/TrakonAuxTargets.hpp"
#include "vehicle/TrakonEscPassLinks.hpp"
#include "vehicle/TrakonAvoidServices.hpp"
#include "vehicle/TrakonOAServices.hpp"
#include "vehicle/TrakonFenceServices.hpp"
#include "vehicle/TrakonMission.hpp"
#include "vehicle/TrakonCamera.hpp"
#include "vehicle/TrakonOutputs.hpp"
#include "vehicle/TrakonServices.hpp"
#include "vehicle/arming/HK_Arming_Trakon.hpp"
#include "vehicle/avoidance/QV_Avoid.hpp"
#include "vehicle/fence/QV_Fence.hpp"
#include "vehicle/fence/QV_FenceFileLink.hpp"
#include "vehicle/fence/QV_FenceGcsStore.hpp"
#include "vehicle/pathplanner/HK_OAPathPlanner.hpp"
#include "vehicle/modes/Mode.hpp"
#include "vehicle/modes/ModeAcro.hpp"
#include "vehicle/modes/ModeAuto.hpp"
#include "vehicle/modes/ModeCircle.hpp"
#include "vehicle/modes/ModeGuided.hpp"
#include "vehicle/modes/ModeLoiter.hpp"
#include "vehicle/modes/ModeRTL.hpp"
#include "vehicle/modes/ModeSmartRTL.hpp"
#include "vehicle/modes/ModeFollow.hpp"
#include "vehicle/modes/ModeDock.hpp"
#include "vehicle/modes/ModeHold.hpp"
#include "vehicle/modes/ModeInitializing.hpp"
#include "vehicle/modes/ModeManual.hpp"
#include "vehicle/modes/ModeSimple.hpp"
#include "vehicle/modes/ModeSteering.hpp"
#include "vehicle/modes/ModeUnbuilt.hpp"
#include "vehicle/control/VT_AttitudeControl.hpp"
#include "vehicle/control/VT_PosControl.hpp"
#include "vehicle/control/VT_WPNav_OA.hpp"
#include "vehicle/rally/HK_RallyGcsStore.hpp"
#include "vehicle/rally/HK_Rally_Trakon.hpp"
#include "vehicle/sailboat/Sailboat.hpp"
#include "vehicle/sailboat/SailboatLinks.hpp"
#include "vehicle/smartrtl/HK_SmartRTL.hpp"
#include "vehicle/smartrtl/HK_SmartRTLLinks.hpp"
#include "vehicle/follow/HK_Follow.hpp"
#include "vehicle/follow/HK_FollowLinks.hpp"
#include "vehicle/precland/QV_PrecLand.hpp"
#include "vehicle/precland/QV_PrecLandLinks.hpp"

class Trakon : public HK_Vehicle {
    friend class Mode;
    friend class ModeManual;
    friend class ModeAcro;
    friend class ModeSteering;
    friend class ModeHold;
    friend class ModeSimple;
    friend class ModeGuided;
    friend class ModeLoiter;
    friend class ModeRTL;
    friend class ModeSmartRTL;
    friend class ModeFollow;
    friend class ModeDock;
    friend class SailboatLinks;
    friend class ModeCircle;
    friend class ModeAuto;
    friend class HK_Arming_Trakon;
    friend class RC_Channel_Trakon;
    friend class TrakonAuxTargets;
    friend class TrakonEscPassLinks;
    friend class TrakonServices;
    friend class TrakonCamera;
    friend class TrakonBoardServices;

public:
    // The firmware's vehicle: its own neighbours and scheduler semaphore.
    Trakon();
    // A vehicle over neighbours the caller supplies (borrowed, outlive it);
    // scheduler_sem as for HK_Vehicle.
    explicit Trakon(HK_VehicleServices &services, HK_HAL::Semaphore *scheduler_sem = nullptr);
    ~Trakon() override;

    // The global vehicle, or null before one is built.
    static Trakon *get_singleton() { return _trakon; }

    // ---- HK_HAL callbacks: the firmware's wiring, then the base's.
    void setup() override;
    void loop() override;

    // ---- the vehicle base's operations
    // Mode change by number: true when the mode is current afterwards; a
    // number naming no mode is reported and refused.
    bool set_mode(uint8_t mode, ModeReason reason) override;
    uint8_t get_mode() const override { return uint8_t(_control_mode->mode_number()); }
    bool current_mode_requires_mission() const override
    {
        return _control_mode->mode_number() == Mode::Number::AUTO;
    }
    // The task table as hosted (see DESIGN.md), PM log bit 8.
    void get_scheduler_tasks(const HK_Scheduler::Task *&tasks, uint8_t &task_count,
                             uint32_t &log_bit) override;
    bool get_wp_distance_m(float &distance_m) const override;
    bool get_wp_bearing_deg(float &bearing_deg) const override;
    bool get_wp_crosstrack_error_m(float &xtrack_m) const override;

    // ---- modes
    bool set_mode(Mode &new_mode, ModeReason reason);
    bool set_mode(Mode::Number number, ModeReason reason);
    // The mode object of a number, or null (2, 13, 14, 17 and above).
    Mode *mode_from_mode_num(Mode::Number number);
    // False when FLTMODE_GCSBLOCK blocks ground-station entry of the mode.
    bool gcs_mode_enabled(Mode::Number number) const;
    Mode &current_mode() const { return *_control_mode; }
    uint8_t last_mode_reason() const { return _mode_reason; }

    // ---- home (absent without the attitude and position estimate)
    bool set_home(const Location &loc, bool lock);
    bool set_home_to_current_location(bool lock);
    void update_home();

    bool is_boat() const { return _g2.frame_class == FRAME_BOAT; }
    bool is_balancebot() const { return _g2.frame_class == FRAME_BALANCEBOT; }
    bool should_log(uint32_t mask) { return logger.should_log(mask); }
    // A balance bot's throttle request (percent) becomes a lean; the pitch
    // controller turns it into wheel throttle (percent).
    void balancebot_pitch_control(float &throttle);
    // Configures the pin as an input with its pull-up and returns its level.
    bool check_digital_pin(uint8_t pin);

    // ---- failsafes
    static constexpr uint8_t FAILSAFE_EVENT_THROTTLE = 1U << 0;
    static constexpr uint8_t FAILSAFE_EVENT_GCS = 1U << 1;
    void failsafe_trigger(uint8_t type, const char *type_str, bool on);
    void radio_failsafe_check(uint16_t throttle_pwm);
    void gcs_failsafe_check();
    void fence_check();
    void ekf_check();
    void crash_check();
    void handle_battery_failsafe(const char *type_str, const int8_t action);
    void apply_failsafe_action(int8_t action, ModeReason smartrtl_hold_reason,
                               HK_Arming::Method disarm_method);
    bool ekf_position_ok() const;
    bool ekf_over_threshold() const;
    void failsafe_ekf_event();
    void failsafe_ekf_off_event();
    // Timer thread, every millisecond: disarms an armed vehicle whose main
    // loop has not ticked for more than 200 ms. Never waits for a lock.
    void failsafe_check();
    uint8_t failsafe_bits() const { return _failsafe.bits; }
    bool ekf_failsafe_active() const { return _failsafe.ekf; }

    // ---- radio
    void read_radio();
    void init_rc_in();
    void rudder_arm_disarm_check();
    // The pilot's sails (percent) from the mainsail stick: the channel
    // with the mainsail option, else the throttle; let out in radio
    // failsafe or without a channel. Main loop (manual modes).
    void get_pilot_desired_mainsail(float &mainsail, float &wingsail, float &mast_rotation) const;

    // ---- motor test (MAV_RESULT: 0 accepted, 4 failed)
    // link_sink: texts go to the requesting link only; null sends them to
    // every link.
    using TextSink = void (*)(void *ctx, uint8_t severity, const char *text);
    bool mavlink_motor_test_check(TextSink sink, void *ctx, bool check_rc,
                                  HK_MotorsUGV::motor_test_order order, uint8_t throttle_type,
                                  int16_t throttle_value);
    uint8_t mavlink_motor_test_start(TextSink sink, void *ctx, HK_MotorsUGV::motor_test_order order,
                                     uint8_t throttle_type, int16_t throttle_value,
                                     float timeout_s);
    void motor_test_output();
    void motor_test_stop();
    bool motor_test_running() const { return _motor_test.running; }

    // ---- cruise learning
    void cruise_learn_start();
    void cruise_learn_update();
    void cruise_learn_complete();
    void log_write_cruise_learn();
    bool cruise_learning() const { return _cruise_learn.start_ms != 0; }

    // ---- log records
    // ATT with the balance bot's pitch target, the estimator's records,
    // and the steering (PIDS), speed (PIDA) and pitch (PIDP) controllers.
    void Log_Write_Attitude();
    void Log_Write_Throttle();
    void Log_Write_Nav_Tuning();
    void Log_Write_Steering();
    // SAIL: tack, tack threshold (NaN without a vane), sail demands, VMG;
    // nothing unless SAIL_ENABLE is set.
    void Log_Write_Sail();
    // DPTH per downward-facing rangefinder with a new reading, and then
    // WATER_DEPTH queued on every link; only on a boat with such a
    // rangefinder (after every rangefinder update).
    void Log_Write_Depth();
    // GUIP: a Guided target change, whatever LOG_BITMASK says.
    void Log_Write_GuidedTarget(uint8_t type, const Vector3<float> &pos_target,
                                const Vector3<float> &vel_target);
    // A status text from the modes (severity as MAV_SEVERITY).
    void send_text(uint8_t severity, const char *text) { send_text_f(severity, "%s", text); }
    // The navigating modes' "mission item reached" for item seq; counted
    // here until the ground-station link carries it.
    void send_mission_item_reached(uint16_t seq);
    uint32_t mission_item_reached_count() const { return _mission_item_reached_count; }
    void Log_Write_Vehicle_Startup_Messages();

    // Ground-station texts as one console line each (before the link
    // exists, and as the link's echo of every queued text).
    static void print_status_text(uint8_t severity, const char *text);
    // What a disarm and a power-down leave behind: the logs written out to
    // a whole record and closed, the card unmounted. Blocks for the writes.
    void power_down();

    // For a board that carries no sensor chips (the emulated board): the
    // inertial sensors' ground start and the barometers are skipped, and
    // the main loop is paced by its period. Before setup().
    void set_sensor_chips_absent() { _sensor_chips_absent = true; }

    // ---- LOG_BITMASK bits
    static constexpr uint32_t MASK_LOG_ATTITUDE_FAST = 1U << 0;
    static constexpr uint32_t MASK_LOG_ATTITUDE_MED = 1U << 1;
    static constexpr uint32_t MASK_LOG_GPS = 1U << 2;
    static constexpr uint32_t MASK_LOG_PM = 1U << 3;
    static constexpr uint32_t MASK_LOG_THR = 1U << 4;
    static constexpr uint32_t MASK_LOG_NTUN = 1U << 5;
    static constexpr uint32_t MASK_LOG_IMU = 1U << 7;
    static constexpr uint32_t MASK_LOG_BARO = 1U << 7;
    static constexpr uint32_t MASK_LOG_ARSP = 1U << 7;
    static constexpr uint32_t MASK_LOG_PM_TASKS = 1U << 8;
    static constexpr uint32_t MASK_LOG_CURRENT = 1U << 9;
    static constexpr uint32_t MASK_LOG_RANGEFINDER = 1U << 10;
    static constexpr uint32_t MASK_LOG_COMPASS = 1U << 11;
    static constexpr uint32_t MASK_LOG_STEERING = 1U << 13;
    static constexpr uint32_t MASK_LOG_RC = 1U << 14;
    static constexpr uint32_t MASK_LOG_WHEELENC = 1U << 14;
    static constexpr uint32_t MASK_LOG_IMU_RAW = 1U << 19;
    static constexpr uint32_t MASK_LOG_OPTFLOW = 1U << 21;
    static constexpr uint32_t MASK_LOG_VIDEO_STABILISATION = 1U << 20;

    static constexpr int8_t FRAME_ROVER = 1;
    static constexpr int8_t FRAME_BOAT = 2;
    static constexpr int8_t FRAME_BALANCEBOT = 3;

    // The ground start's first text.
    static constexpr const char *INS_START_TEXT = "Beginning INS calibration. Do not move vehicle";
    static constexpr int16_t PARAM_FORMAT_VERSION = 16;

    // The first parameter block: the vehicle's own scalars (units and
    // meaning in DESIGN.md).
    struct Parameters {
        HK_Int16 format_version;     // FORMAT_VERSION
        HK_Int32 log_bitmask;        // LOG_BITMASK
        HK_Int8 rst_switch_ch;       // RST_SWITCH_CH: kept, no behaviour
        HK_Int8 initial_mode;        // INITIAL_MODE
        HK_Int8 auto_trigger_pin;    // AUTO_TRIGGER_PIN
        HK_Float auto_kickstart;     // AUTO_KICKSTART, m/s²
        HK_Float speed_cruise;       // CRUISE_SPEED, m/s
        HK_Int8 throttle_cruise;     // CRUISE_THROTTLE, percent
        HK_Int8 pilot_steer_type;    // PILOT_STEER_TYPE
        HK_Int8 fs_action;           // FS_ACTION
        HK_Float fs_timeout;         // FS_TIMEOUT, s
        HK_Int8 fs_throttle_enabled; // FS_THR_ENABLE
        HK_Int16 fs_throttle_value;  // FS_THR_VALUE, µs
        HK_Int8 fs_gcs_enabled;      // FS_GCS_ENABLE
        HK_Int8 fs_crash_check;      // FS_CRASH_CHECK
        HK_Int8 fs_ekf_action;       // FS_EKF_ACTION
        HK_Float fs_ekf_thresh;      // FS_EKF_THRESH
        HK_Int8 mode_channel;        // MODE_CH
        HK_Int8 mode[6];             // MODE1..MODE6
    };
    // The second block's scalars and groups.
    struct ParametersG2 {
        HK_Stats stats;                                        // STAT, element 1
        HK_Int8 sysid_enforce;                                 // SYSID_ENFORCE, 2
        SRV_Channels *srv = nullptr;                           // SERVO, 3
        RC_Channels_Trakon rc_channels;                        // RC, 4
        HK_MotorsUGV::Params *motors = nullptr;                // MOT_, 8
        HK_WheelEncoder wheel_encoder;                         // WENC, 9
        VT_AttitudeControl attitude_control;                   // ATC, 10
        HK_SmartRTL smart_rtl;                                 // SRTL_, 13
        HK_Follow follow;                                      // FOLL, 23
        HK_Float turn_radius;                                  // TURN_RADIUS, 11, m
        HK_Float acro_turn_rate;                               // ACRO_TURN_RATE, 12, deg/s
        HK_Float rtl_speed;                                    // RTL_SPEED, 15, m/s
        int8_t frame_class = 1;                                // FRAME_CLASS, 16
        HK_Float bal_pitch_max;                                // BAL_PITCH_MAX, 21, deg
        HK_Int8 crash_angle;                                   // CRASH_ANGLE, 22, deg
        int8_t frame_type = 0;                                 // FRAME_TYPE, 24
        HK_Int8 loit_type;                                     // LOIT_TYPE, 25
        HK_WheelRateControl wheel_rate_control{wheel_encoder}; // WRC, 27
        HK_Int8 simple_type;                                   // SIMPLE_TYPE, 29
        HK_Float loit_radius;                                  // LOIT_RADIUS, 30, m
        HK_WindVane windvane;                                  // WNDVN_, 31
        HK_Int8 mis_done_behave;                               // MIS_DONE_BEHAVE, 38
        HK_Float bal_pitch_trim;                               // BAL_PITCH_TRIM, 40, deg
        HK_Int8 stick_mixing;                                  // STICK_MIXING, 42
        HK_Float speed_max;                                    // SPEED_MAX, 46, m/s
        HK_Float loiter_speed_gain;                            // LOIT_SPEED_GAIN, 47
        HK_Int32 fs_options;                                   // FS_OPTIONS, 48
        HK_Int32 guided_options;                               // GUID_OPTIONS, 52
        HK_Int32 manual_options;                               // MANUAL_OPTIONS, 53
        HK_Float manual_steering_expo;                         // MANUAL_STR_EXPO, 55
        HK_Float fs_gcs_timeout;                               // FS_GCS_TIMEOUT, 56, s
        HK_Rally_Trakon rally;                                 // RALLY_, 28
        Sailboat sailboat;                                     // SAIL_, 44
        VT_PosControl pos_control{attitude_control};           // PSC, 51
        VT_WPNav_OA wp_nav{attitude_control, pos_control};     // WP_, 43
        ModeCircle::Params *circle = nullptr;                  // CIRC, 57 (the Circle mode's)
        ModeDock::Params *dock = nullptr;                      // DOCK, 54 (the Dock mode's)
        QV_Avoid *avoid = nullptr;                             // AVOID_, 19 (the vehicle's)
        HK_OAPathPlanner *oa = nullptr;                        // OA_, 45 (the vehicle's)
    };
    static const HK_Param::GroupInfo g2_var_info[];

    // ---- members (public for the board wiring and the tests)
    Parameters g;
    HK_Stats &stats = _g2.stats;
    RC_Channels_Trakon &rc_channels = _g2.rc_channels;
    RCMapper rcmap;
    HK_BoardConfig board_config;
    // The CAN bus (group CAN_), started after the board configuration.
    HK_CANManager can_mgr;
    HK_LoggerBoardServices log_services;
    HK_Logger logger{g.log_bitmask.get(), log_services};
    HK_InertialSensor ins;
    HK_Baro baro;
    // The compasses (group COMPASS_), started after the log; their
    // neighbours are the armed state and battery 0's current.
    Compass compass;
    HK_SensorLinks sensor_links;
    static const int8_t battery_failsafe_priorities[];
    HK_BattMonitor battery{
        MASK_LOG_CURRENT,
        FUNCTOR_BIND_MEMBER(&Trakon::handle_battery_failsafe, void, const char *, const int8_t),
        battery_failsafe_priorities};
    HK_RPM rpm_sensor;
    HK_CompassLinks compass_links{battery};
    // The AHRS (group AHRS_, the EKF's group EK3_) over the front ends.
    HK_AHRS_FrontEnds ahrs_sensors{ins, baro};
    HK_AHRS ahrs{ahrs_sensors};
    // The GPS receivers (group GPS); GPS and GPA records under bit 2.
    HK_GPS gps;
    // Air and water speed (ARSPD, element 10 of the base); ARSP records
    // under bit 7. Started and updated by the base's common tasks.
    HK_Airspeed airspeed;
    HK_AirspeedLinks airspeed_links{gps, baro};
    // The wind vane (WNDVN_, element 31 of block 136), started after the
    // RPM sensors; WIND records every update.
    HK_WindVane &windvane = _g2.windvane;
    HK_WindVaneLinks windvane_links{*this};
    // The optical-flow sensor (group FLOW, key 251), started after the
    // GPS; OF records under bit 21, pushes to the AHRS.
    HK_OpticalFlow optflow;
    HK_OpticalFlowLinks optflow_links{ahrs};
    // Visual odometry (VISO, element 3 of the base), fed by the link's
    // external navigation; VISO, VISP and VISV per sample, pushes to the
    // AHRS. Started by the base near the end of setup.
    HK_VisualOdom visual_odom;
    HK_VisualOdomLinks visual_odom_links{ahrs, visual_odom};
    // The rangefinders (group RNGFND); RFND records under bit 10.
    RangeFinder rangefinder;
    // The CAN rangefinders' frames (MultiCAN per attached backend).
    HK_CANRangeFinderHub rangefinder_can_hub;
    // Each rangefinder's last reading time written to DPTH, ms.
    uint32_t _depth_last_reading_ms[RangeFinder::MAX_INSTANCES] = {};
    // The rangefinder task: the readings, then the boat's depth records.
    void read_rangefinders();
    // LEDs, buzzer and tone alarm (group NTF_), started after the
    // statistics; updated by the base's 50 Hz notify task.
    NotifyBoardHAL notify_board;
    HK_Notify notify{notify_board};
    // The video transmitter's settings (VTX_, element 4 of the base).
    HK_VideoTX vtx;
    // Signal strength (RSSI_); RSSI records under bit 14 while RSSI_TYPE
    // is set.
    RSSISourcesHAL rssi_sources;
    HK_RSSI rssi{rssi_sources};
    // Buttons (BTN_), updated at 5 Hz.
    ButtonBoardHAL button_board;
    HK_Button button{button_board};
    HK_WheelEncoder &wheel_encoder = _g2.wheel_encoder;
    HK_WheelRateControl &wheel_rate_control = _g2.wheel_rate_control;
    TrakonOutputs outputs;
    HK_MotorsUGV &motors = outputs.motors;
    HK_Arming_Trakon arming{*this};
    // The ground-station front end: links on the MAVLink ports, status
    // texts, the parameter protocol.
    GCS_Trakon gcs_front{_g2.sysid_enforce};
    // The steering and speed controller (group ATC of the second block).
    VT_AttitudeControl &control = _g2.attitude_control;
    // The position controller (PSC) and the waypoint navigator (WP_).
    VT_PosControl &pos_control = _g2.pos_control;
    VT_WPNav_OA &wp_nav = _g2.wp_nav;
    // The rally points (RALLY_).
    HK_Rally_Trakon &rally = _g2.rally;
    // The SmartRTL path (SRTL_, element 13), fed by "save_position".
    HK_SmartRTL &smart_rtl = _g2.smart_rtl;
    HK_SmartRTLLinks smart_rtl_links{*this};
    // The followed system (FOLL, element 23), fed every received message.
    HK_Follow &follow = _g2.follow;
    HK_FollowLinks follow_links{*this};
    // The landing target (PLND_, key 24), updated by "update_precland".
    QV_PrecLand precland;
    QV_PrecLandLinks precland_links{*this};
    void update_precland() { precland.update(0, false); }
    // Sails (SAIL_, element 44): sail positions, tacks, motor assist.
    Sailboat &sailboat = _g2.sailboat;
    SailboatLinks sailboat_links{*this};
    // The mission store and its "@MISSION/" files.
    TrakonMission missions{*this};
    // The rally points as the ground-station link's rally store.
    HK_RallyGcsStore rally_gcs_store{_g2.rally};
    // The geofence (FENCE_, element 14 of the base) and its stored fences.
    TrakonFenceServices fence_services{*this};
    QV_Fence fence{fence_services};
    // The stored fences as the ground-station link's fence store.
    QV_FenceGcsStore fence_gcs_store{fence.polyfence()};
    // The stored fences as "@MISSION/fence.dat".
    QV_FenceFileLink fence_file_link{fence_gcs_store};
    // Simple avoidance (AVOID_, element 19 of the second block).
    TrakonAvoidServices avoid_services{*this};
    QV_Avoid avoid{avoid_services};
    // The path planner (OA_, element 45 of the second block), planning
    // around the loaded fences under the fence loader's semaphore.
    TrakonOAFenceView oa_fence_view{fence.polyfence(), _fence_semaphore};
    TrakonOAServices oa_services{*this, oa_fence_view};
    HK_OAPathPlanner oa{oa_services};
    // The fence loader's start-up (the base's fence_init).
    void init_fence() { fence.polyfence().init(); }
    // The camera trigger (CAM) and what it needs from the vehicle.
    TrakonCamera cameras{*this};

    // The modes.
    ModeInitializing mode_initializing{*this};
    ModeHold mode_hold{*this};
    ModeManual mode_manual{*this};
    ModeAcro mode_acro{*this};
    ModeGuided mode_guided{*this};
    ModeAuto mode_auto{*this};
    ModeLoiter mode_loiter{*this};
    ModeSteering mode_steering{*this};
    ModeRTL mode_rtl{*this};
    ModeSmartRTL mode_smartrtl{*this};
    ModeFollow mode_follow{*this};
    ModeSimple mode_simple{*this};
    ModeDock mode_dock{*this};
    ModeCircle mode_circle{*this};
    // An outside controller's velocity and yaw-rate entry (Guided only).
    HK_ExternalControl_Trakon external_control{*this};

    static const LogStructure log_structure[];
    static const uint8_t log_structure_count;

    // The battery monitors' last failsafe: level name, action, count.
    const char *last_battery_failsafe = nullptr;
    int8_t last_battery_failsafe_action = 0;
    uint32_t battery_failsafe_count = 0;

    // Whether init_halvark has finished.
    bool initialised() const { return _initialised; }
    // The pilot's control channels (null when not mapped).
    RC_Channel *channel_steer() const { return _channel_steer; }
    RC_Channel *channel_throttle() const { return _channel_throttle; }
    RC_Channel *channel_lateral() const { return _channel_lateral; }
    // Ground speed in m/s of the last estimate (0 without one).
    float ground_speed() const { return _ground_speed; }
    int8_t frame_class() const { return _g2.frame_class; }
    int8_t frame_type() const { return _g2.frame_type; }
    ParametersG2 &g2() { return _g2; }
    const ParametersG2 &g2() const { return _g2; }

    // ---- attitude and position estimate reads (see the class comment)
    bool ahrs_have_inertial_nav() const;
    bool ahrs_get_location(Location &loc) const;
    bool ahrs_home_is_set() const;
    bool ahrs_home_is_locked() const;
    bool ahrs_set_home(const Location &loc);
    void ahrs_lock_home();
    bool ahrs_get_origin(Location &loc) const;
    bool ahrs_get_home(Location &loc) const;
    // Horizontal NED velocity, m/s; false without one.
    bool ahrs_velocity_ne(float &vn_m_s, float &ve_m_s) const;
    float ahrs_roll_rad() const;
    float ahrs_pitch_rad() const;
    float ahrs_yaw_rad() const;
    // Body-frame gyro z (rad/s) and the earth-frame yaw rate (rad/s).
    float ahrs_yaw_rate_body() const;
    float ahrs_yaw_rate_earth() const;
    // The filter's status bits (nav_filter_status: bit 1 horizontal
    // velocity, 3 relative and 4 absolute horizontal position, 7 constant
    // position mode, 8 and 9 predicted relative/absolute position).
    // With the DCM active (no filter status) the status is made from the
    // GPS: horizontal velocity and absolute position with a 3D fix.
    uint32_t ahrs_filter_status() const;
    // An inertial navigation filter runs, or the DCM has a GPS position.
    bool ahrs_position_usable() const;
    // velocity, position, height, compass length; false without them.
    bool ahrs_get_variances(float &vel, float &pos, float &hgt, float &mag) const;
    // The estimator's own pre-arm check, with its reason.
    bool ahrs_pre_arm_check(char *failure, uint8_t len) const;
    static constexpr uint32_t FILTER_HORIZ_VEL = 1U << 1;
    static constexpr uint32_t FILTER_HORIZ_POS_REL = 1U << 3;
    static constexpr uint32_t FILTER_HORIZ_POS_ABS = 1U << 4;
    static constexpr uint32_t FILTER_CONST_POS_MODE = 1U << 7;
    static constexpr uint32_t FILTER_PRED_HORIZ_POS_REL = 1U << 8;
    static constexpr uint32_t FILTER_PRED_HORIZ_POS_ABS = 1U << 9;

protected:
    void init_halvark() override;
    void load_parameters() override;
    void set_control_channels() override;
    // Overridable start-up steps for boards without the sensor chips.
    virtual void startup_ins_ground();
    virtual void init_baro();
    virtual void startup_baro_ground();

private:
    // Task bodies.
    void ahrs_update();
    void update_ahrs_flyforward();
    // Hands the controllers the loop's attitude, rates, velocity and GPS.
    void update_control_inputs(bool have_velocity, float vn_m_s, float ve_m_s);
    void update_current_mode();
    // The output push's CAN hook: each CAN actuator driver that exists.
    void push_can_outputs();
    void set_servos();
    void update_wheel_encoder();
    void update_logging1();
    void update_logging2();
    void one_second_loop();
    void stats_update();
    void read_mode_switch() { rc_channels.read_mode_switch(); }
    void update_compass();
    void compass_save();
    void init_gps();
    void init_rangefinder();
    void init_compass();
    void read_aux_all() { rc_channels.read_aux_all(); }

    void startup_ground();
    void init_battery_rpm_wheels();
    void notify_mode(const Mode &mode);
    static void load_defaults_file();
    static constexpr uint32_t MAX_DEFAULTS_FILE_BYTES = 64 * 1024;
    void construct_common();
    void convert_old_parameters();

    // Sends a text at the severity through the status-text sink.
    static void send_text_f(uint8_t severity, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));

    TrakonServices _own_services{*this};
    ChibiOS::Semaphore _own_scheduler_sem;
    ChibiOS::Semaphore _param_semaphore;
    ChibiOS::Semaphore _param_write_semaphore;
    ChibiOS::Semaphore _fence_semaphore;
    // The "@PARAM/" files, installed at start-up.
    HK_Filesystem_Param _param_files;
    bool _firmware = false;

    ParametersG2 _g2;
    // The GPS front end's log, events, texts and notification flags.
    HK_GpsLinks _gps_links;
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
    HK_RCPassthroughSource _passthrough{_g2.rc_channels};
    TrakonAuxTargets _aux_targets{*this};
    // The ESC configuration passthrough's link and vehicle state.
    TrakonEscPassLinks _escpass_links{*this};

    Mode *_control_mode = &mode_initializing;
    uint8_t _mode_reason = 0;
    bool _initialised = false;
    bool _sensor_chips_absent = false;

    RC_Channel *_channel_steer = nullptr;
    RC_Channel *_channel_throttle = nullptr;
    RC_Channel *_channel_lateral = nullptr;
    RC_Channel *_channel_mainsail = nullptr; // set by init_rc_in

    Location _current_loc;
    bool _position_ok = false;
    float _ground_speed = 0.0f;
    uint32_t _flyforward_start_ms = 0;
    bool _flyforward = false;
    bool _last_soft_armed = false;
    uint32_t _arm_time_ms = 0;
    uint32_t _wheel_last_ms[HK_WheelEncoder::MAX_INSTANCES] = {};
    float _wheel_last_angle_rad[HK_WheelEncoder::MAX_INSTANCES] = {};
    bool _wheel_seeded = false;
    uint8_t _wheel_index = 0;

    struct FailsafeState {
        uint8_t bits = 0;
        uint8_t triggered = 0;
        uint32_t start_time_ms = 0;
        uint32_t last_valid_rc_ms = 0;
        bool ekf = false;
    } _failsafe;
    struct EkfCheckState {
        uint8_t fail_count = 0;
        bool bad_variance = false;
        uint32_t last_warn_time_ms = 0;
    } _ekf_check;
    uint16_t _crash_counter = 0;
    uint32_t _mission_item_reached_count = 0;
    // Written by the timer thread only.
    struct LockupState {
        uint16_t last_ticks = 0;
        uint32_t last_timestamp_us = 0;
        bool disarm_pending = false;
    } _lockup;
    // Set by the timer thread after a lock-up disarm, finished (record,
    // text) by the main thread when it runs again.
    volatile bool _lockup_disarm_pending = false;
    uint64_t _lockup_disarm_time_us = 0;
    void finish_lockup_disarm();

    uint32_t _rudder_arm_timer_ms = 0;

    struct MotorTestState {
        bool running = false;
        uint32_t start_ms = 0;
        uint32_t timeout_ms = 0;
        HK_MotorsUGV::motor_test_order order = HK_MotorsUGV::MOTOR_TEST_THROTTLE;
        uint8_t throttle_type = 0;
        int16_t throttle_value = 0;
        // Whether the test armed the vehicle itself.
        bool armed_by_test = false;
        uint32_t arm_count_at_start = 0;
    } _motor_test;

    struct CruiseLearnState {
        uint32_t start_ms = 0;
        uint16_t pass_count = 0;
        LowPassFilter<float> speed_filt{2.0f};
        LowPassFilter<float> throttle_filt{2.0f};
    } _cruise_learn;

    // Paces the loop on a board without inertial sensors.
    struct PeriodSource : HK_SampleSource {
        uint32_t period_us = 20000;
        uint32_t next_us = 0;
        void wait_for_sample() override;
    };
    PeriodSource _period_source;
    ChibiOS::Semaphore _ins_semaphores[HK_InertialSensor::MAX_BACKENDS];
    uint32_t _loop_cost_start_ms = 0;
    bool _loop_cost_reported = false;

    static Trakon *_trakon;

    // Top-level keys; stored records carry them, so they never change.
    static constexpr uint16_t KEY_FORMAT_VERSION = 0;
    static constexpr uint16_t KEY_SCHEDULER = 14;
    static constexpr uint16_t KEY_RELAY = 15;
    static constexpr uint16_t KEY_BOARD_CONFIG = 16;
    static constexpr uint16_t KEY_CAN = 2;
    static constexpr uint16_t KEY_LOG_BITMASK = 40;
    static constexpr uint16_t KEY_RSSI = 97;
    static constexpr uint16_t KEY_RPM = 98;
    static constexpr uint16_t KEY_GPS = 41;
    static constexpr uint16_t KEY_RANGEFINDER = 197;
    static constexpr uint16_t KEY_OPTFLOW = 251;
    static constexpr uint16_t KEY_COMPASS = 243;
    static constexpr uint16_t KEY_NOTIFY = 248;
    static constexpr uint16_t KEY_BUTTON = 249;
    static constexpr uint16_t KEY_ARMING = 100;
    static constexpr uint16_t KEY_SERIAL = 121;
    static constexpr uint16_t KEY_GROUP2 = 136;
    static constexpr uint16_t KEY_MISSION = 133;
    static constexpr uint16_t KEY_CAMERA = 224;
    static constexpr uint16_t KEY_PRECLAND = 24;
    static constexpr uint16_t KEY_BATTERY = 145;
    static constexpr uint16_t KEY_INS = 242;
    static constexpr uint16_t KEY_RCMAP = 244;
    static constexpr uint16_t KEY_BARO = 247;
    static constexpr uint16_t KEY_LOGGER = 253;
    static constexpr uint16_t KEY_AHRS = 241;
    static constexpr uint16_t KEY_EK3 = 137;
    static constexpr uint16_t KEY_VEHICLE_BASE = 257;
    static constexpr uint16_t KEY_SR0 = 110;
    static constexpr uint16_t KEY_SR1 = 111;
    static constexpr uint16_t KEY_SYSID_THISMAV = 112;
    static constexpr uint16_t KEY_SYSID_MYGCS = 113;
    static constexpr uint16_t KEY_TELEM_DELAY = 116;
    static constexpr uint16_t KEY_SR2 = 118;
    static constexpr uint16_t KEY_SR3 = 123;
    static constexpr uint16_t KEY_GCS_PID_MASK = 124;
    static constexpr uint16_t KEY_SR4 = 125;

public:
    // Entries of the top-level table as hosted: 28 scalars and the groups
    // whose owners exist (see DESIGN.md), then the end marker.
    static constexpr uint8_t NUM_TOP_PARAMS = 28 + 31;
    static constexpr uint8_t NUM_TASKS = 35;

private:
    typedef Trakon T;
    // The task table, sorted by priority.
    HK_Scheduler::Task _tasks[NUM_TASKS] = {
        {FUNCTOR_BIND_MEMBER(&T::read_radio, void), "read_radio", 50, 200, 3},
        {FUNCTOR_BIND_MEMBER(&T::ahrs_update, void), "ahrs_update", 400, 400, 6},
        {FUNCTOR_BIND_MEMBER(&T::read_rangefinders, void), "read_rangefinders", 50, 200, 9},
        {FUNCTOR_BIND(&optflow, &HK_OpticalFlow::update, void), "update", 200, 160, 11},
        {FUNCTOR_BIND_MEMBER(&T::update_current_mode, void), "update_current_mode", 400, 200, 12},
        {FUNCTOR_BIND_MEMBER(&T::set_servos, void), "set_servos", 400, 200, 15},
        {FUNCTOR_BIND(&gps, &HK_GPS::update, void), "update", 50, 300, 18},
        {FUNCTOR_BIND(&baro, &HK_Baro::update, void), "update", 10, 200, 21},
        {FUNCTOR_BIND(&_g2.windvane, &HK_WindVane::update, void), "update", 20, 100, 30},
        {FUNCTOR_BIND_MEMBER(&T::update_wheel_encoder, void), "update_wheel_encoder", 50, 200, 36},
        {FUNCTOR_BIND_MEMBER(&T::update_compass, void), "update_compass", 10, 200, 39},
        {FUNCTOR_BIND_MEMBER(&T::update_logging1, void), "update_logging1", 10, 200, 45},
        {FUNCTOR_BIND_MEMBER(&T::update_logging2, void), "update_logging2", 10, 200, 48},
        {FUNCTOR_BIND(static_cast<GCS *>(&gcs_front), &GCS::update_receive, void), "update_receive",
         400, 500, 51},
        {FUNCTOR_BIND(static_cast<GCS *>(&gcs_front), &GCS::update_send, void), "update_send", 400,
         1000, 54},
        {FUNCTOR_BIND_MEMBER(&T::read_mode_switch, void), "read_mode_switch", 7, 200, 57},
        {FUNCTOR_BIND_MEMBER(&T::read_aux_all, void), "read_aux_all", 10, 200, 60},
        {FUNCTOR_BIND(&battery, &HK_BattMonitor::read, void), "read", 10, 300, 63},
        {FUNCTOR_BIND(&outputs, &TrakonOutputs::update_events, void), "update_events", 50, 200, 66},
        {FUNCTOR_BIND(&cameras.camera, &HK_Camera::update, void), "update", 50, 200, 69},
        {FUNCTOR_BIND_MEMBER(&T::update_precland, void), "update_precland", 400, 50, 70},
        {FUNCTOR_BIND(&rpm_sensor, &HK_RPM::update, void), "update", 10, 100, 72},
        {FUNCTOR_BIND_MEMBER(&T::gcs_failsafe_check, void), "gcs_failsafe_check", 10, 200, 81},
        {FUNCTOR_BIND_MEMBER(&T::fence_check, void), "fence_check", 10, 200, 84},
        {FUNCTOR_BIND_MEMBER(&T::ekf_check, void), "ekf_check", 10, 100, 87},
        {FUNCTOR_BIND(&mode_smartrtl, &ModeSmartRTL::save_position, void), "save_position", 3, 200,
         90},
        {FUNCTOR_BIND_MEMBER(&T::one_second_loop, void), "one_second_loop", 1, 1500, 96},
        {FUNCTOR_BIND_MEMBER(&T::compass_save, void), "compass_save", 0.1f, 200, 105},
        {FUNCTOR_BIND(&logger, &HK_Logger::periodic_tasks, void), "periodic_tasks", 50, 300, 108},
        {FUNCTOR_BIND(&ins, &HK_InertialSensor::periodic, void), "periodic", 400, 200, 111},
        {FUNCTOR_BIND(&scheduler, &HK_Scheduler::update_logging, void), "update_logging", 0.1f, 200,
         114},
        {FUNCTOR_BIND(&button, &HK_Button::update, void), "update", 5, 200, 117},
        {FUNCTOR_BIND_MEMBER(&T::stats_update, void), "stats_update", 1, 200, 120},
        {FUNCTOR_BIND_MEMBER(&T::crash_check, void), "crash_check", 10, 200, 123},
        {FUNCTOR_BIND_MEMBER(&T::cruise_learn_update, void), "cruise_learn_update", 50, 200, 126},
    };

#define TRAKON_SCALAR(name, var, def, key, type)                                                   \
    {                                                                                              \
        name, &var, {def}, 0, key, type                                                            \
    }
#define TRAKON_GROUP(name, obj, info, key)                                                         \
    {                                                                                              \
        name, obj, {info}, 0, key, HK_PARAM_GROUP                                                  \
    }
    const HK_Param::Info _var_info[NUM_TOP_PARAMS + 1] = {
        TRAKON_SCALAR("FORMAT_VERSION", g.format_version, 1.0f, KEY_FORMAT_VERSION, HK_PARAM_INT16),
        TRAKON_SCALAR("LOG_BITMASK", g.log_bitmask, 65535.0f, KEY_LOG_BITMASK, HK_PARAM_INT32),
        TRAKON_SCALAR("RST_SWITCH_CH", g.rst_switch_ch, 0.0f, 12, HK_PARAM_INT8),
        TRAKON_SCALAR("INITIAL_MODE", g.initial_mode, 0.0f, 13, HK_PARAM_INT8),
        TRAKON_SCALAR("SYSID_THISMAV", gcs_front.sysid_this_mav_param, 1.0f, KEY_SYSID_THISMAV,
                      HK_PARAM_INT16),
        TRAKON_SCALAR("SYSID_MYGCS", gcs_front.sysid_my_gcs_param, 255.0f, KEY_SYSID_MYGCS,
                      HK_PARAM_INT16),
        TRAKON_SCALAR("TELEM_DELAY", gcs_front.telem_delay_param, 0.0f, KEY_TELEM_DELAY,
                      HK_PARAM_INT8),
        TRAKON_SCALAR("GCS_PID_MASK", gcs_front.gcs_pid_mask_param, 0.0f, KEY_GCS_PID_MASK,
                      HK_PARAM_INT16),
        TRAKON_SCALAR("AUTO_TRIGGER_PIN", g.auto_trigger_pin, -1.0f, 156, HK_PARAM_INT8),
        TRAKON_SCALAR("AUTO_KICKSTART", g.auto_kickstart, 0.0f, 157, HK_PARAM_FLOAT),
        TRAKON_SCALAR("CRUISE_SPEED", g.speed_cruise, 2.0f, 152, HK_PARAM_FLOAT),
        TRAKON_SCALAR("CRUISE_THROTTLE", g.throttle_cruise, 50.0f, 172, HK_PARAM_INT8),
        TRAKON_SCALAR("PILOT_STEER_TYPE", g.pilot_steer_type, 0.0f, 175, HK_PARAM_INT8),
        TRAKON_SCALAR("FS_ACTION", g.fs_action, 2.0f, 180, HK_PARAM_INT8),
        TRAKON_SCALAR("FS_TIMEOUT", g.fs_timeout, 1.5f, 181, HK_PARAM_FLOAT),
        TRAKON_SCALAR("FS_THR_ENABLE", g.fs_throttle_enabled, 1.0f, 182, HK_PARAM_INT8),
        TRAKON_SCALAR("FS_THR_VALUE", g.fs_throttle_value, 910.0f, 183, HK_PARAM_INT16),
        TRAKON_SCALAR("FS_GCS_ENABLE", g.fs_gcs_enabled, 0.0f, 184, HK_PARAM_INT8),
        TRAKON_SCALAR("FS_CRASH_CHECK", g.fs_crash_check, 0.0f, 185, HK_PARAM_INT8),
        TRAKON_SCALAR("FS_EKF_ACTION", g.fs_ekf_action, 1.0f, 186, HK_PARAM_INT8),
        TRAKON_SCALAR("FS_EKF_THRESH", g.fs_ekf_thresh, 0.8f, 187, HK_PARAM_FLOAT),
        TRAKON_SCALAR("MODE_CH", g.mode_channel, 8.0f, 210, HK_PARAM_INT8),
        TRAKON_SCALAR("MODE1", g.mode[0], 0.0f, 211, HK_PARAM_INT8),
        TRAKON_SCALAR("MODE2", g.mode[1], 0.0f, 212, HK_PARAM_INT8),
        TRAKON_SCALAR("MODE3", g.mode[2], 0.0f, 213, HK_PARAM_INT8),
        TRAKON_SCALAR("MODE4", g.mode[3], 0.0f, 214, HK_PARAM_INT8),
        TRAKON_SCALAR("MODE5", g.mode[4], 0.0f, 215, HK_PARAM_INT8),
        TRAKON_SCALAR("MODE6", g.mode[5], 0.0f, 216, HK_PARAM_INT8),
        TRAKON_GROUP("COMPASS_", &compass, Compass::var_info, KEY_COMPASS),
        TRAKON_GROUP("SCHED_", &scheduler, HK_Scheduler::var_info, KEY_SCHEDULER),
        TRAKON_GROUP("BARO", &baro, HK_Baro::var_info, KEY_BARO),
        TRAKON_GROUP("RELAY", &outputs.relay, HK_Relay::var_info, KEY_RELAY),
        TRAKON_GROUP("RCMAP_", &rcmap, RCMapper::var_info, KEY_RCMAP),
        TRAKON_GROUP("SR0_", &gcs_front.chan_parameters[0], GCS_MAVLINK_Parameters::var_info,
                     KEY_SR0),
        TRAKON_GROUP("SR1_", &gcs_front.chan_parameters[1], GCS_MAVLINK_Parameters::var_info,
                     KEY_SR1),
        TRAKON_GROUP("SR2_", &gcs_front.chan_parameters[2], GCS_MAVLINK_Parameters::var_info,
                     KEY_SR2),
        TRAKON_GROUP("SR3_", &gcs_front.chan_parameters[3], GCS_MAVLINK_Parameters::var_info,
                     KEY_SR3),
        TRAKON_GROUP("SR4_", &gcs_front.chan_parameters[4], GCS_MAVLINK_Parameters::var_info,
                     KEY_SR4),
        TRAKON_GROUP("SERIAL", &serial_manager, HK_SerialManager::var_info, KEY_SERIAL),
        TRAKON_GROUP("INS_", &ins, HK_InertialSensor::var_info, KEY_INS),
        TRAKON_GROUP("AHRS_", &ahrs, HK_AHRS::var_info, KEY_AHRS),
        TRAKON_GROUP("ARMING_", &arming, HK_Arming::var_info, KEY_ARMING),
        TRAKON_GROUP("LOG", &logger.params(), HK_Logger::var_info, KEY_LOGGER),
        TRAKON_GROUP("BATT", &battery, HK_BattMonitor::var_info, KEY_BATTERY),
        TRAKON_GROUP("BRD_", &board_config, HK_BoardConfig::var_info, KEY_BOARD_CONFIG),
        TRAKON_GROUP("CAN_", &can_mgr, HK_CANManager::var_info, KEY_CAN),
        TRAKON_GROUP("GPS", &gps, HK_GPS::var_info, KEY_GPS),
        TRAKON_GROUP("RNGFND", &rangefinder, RangeFinder::var_info, KEY_RANGEFINDER),
        TRAKON_GROUP("FLOW", &optflow, HK_OpticalFlow::var_info, KEY_OPTFLOW),
        TRAKON_GROUP("EK3_", &ahrs.ekf(), NavEKF3::var_info, KEY_EK3),
        TRAKON_GROUP("RPM", &rpm_sensor, HK_RPM::var_info, KEY_RPM),
        TRAKON_GROUP("RSSI_", &rssi.params(), HK_RSSI::Params::var_info, KEY_RSSI),
        TRAKON_GROUP("NTF_", &notify.params(), HK_Notify::Params::var_info, KEY_NOTIFY),
        TRAKON_GROUP("BTN_", &button.params(), HK_Button::Params::var_info, KEY_BUTTON),
        TRAKON_GROUP("MIS_", &missions.mission.params(), HK_Mission::var_info, KEY_MISSION),
        TRAKON_GROUP("CAM", &cameras.camera, HK_Camera::var_info, KEY_CAMERA),
        TRAKON_GROUP("PLND_", &precland, QV_PrecLand::var_info, KEY_PRECLAND),
        TRAKON_GROUP("", &_g2, g2_var_info, KEY_GROUP2),
        TRAKON_GROUP("", static_cast<HK_Vehicle *>(this), HK_Vehicle::var_info, KEY_VEHICLE_BASE),
        {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
#undef TRAKON_SCALAR
#undef TRAKON_GROUP
    // The registry; built after the table it reads.
    HK_Param _params{_var_info};
};

// The timer failsafe's plain entry: Trakon::failsafe_check on the global
// vehicle (nothing before one exists).
void failsafe_check_static();
