#pragma once
// GCS_MAVLINK_Trakon: a link of the vehicle. Its heartbeat says the
// current mode (custom mode), disarmed unless the board is armed, active; the
// system ids and the telemetry delay come from its front end. Every other
// message and command is the base link's, except what the vehicle
// answers: arming and disarming (method 1), the pre-arm checks, home and
// the motor test (MAV_CMD_DO_MOTOR_TEST, its refusals on this link only);
// the GPS front end takes the GPS messages.
// The compass calibrations report on it. The CAN manager takes CAN_FORWARD, CAN_FRAME, CANFD_FRAME
// and CAN_FILTER_MODIFY (and drains its injection queue after every message).

#include "core/control/HK_PIDInfo.hpp"
#include "core/math/Vector2.hpp"
#include "gcs/GCS_MAVLINK.hpp"

class GCS_Trakon;
class Trakon;

class GCS_MAVLINK_Trakon : public GCS_MAVLINK {
public:
    // front: the vehicle's front end (borrowed, outlives the link).
    GCS_MAVLINK_Trakon(GCS_MAVLINK_Parameters &params, HK_HAL::UARTDriver &uart,
                       const GCS_Trakon &front)
        : GCS_MAVLINK(params, uart), _front(front)
    {
    }

    // DISTANCE_SENSOR goes to the rangefinders, everything else to the
    // base; then the CAN manager's handling.
    void handle_message(const mavlink_message_t &msg) override;

    // RC_CHANNELS_SCALED's chan1 and chan3 (1/10000 of full scale): with
    // skid steering the left and right throttles (+-1000), otherwise
    // steering (+-4500) and throttle (+-100); limited to +-32767.
    static void scaled_servo_fields(bool skid, float steering, float throttle, float left,
                                    float right, int16_t &chan1, int16_t &chan3);

    // PID_TUNING of one controller record: desired and achieved times
    // scale (rad -> deg for the angular axes), the terms as they are, the
    // slew rate and the D modifier.
    static void pid_tuning_fields(uint8_t axis, const HK_PIDInfo &info, float scale,
                                  mavlink_pid_tuning_t &m);

    // OPTICAL_FLOW of the flow sensor's latest measurement (rad/s): sensor
    // id 0, flow_x/y the flow rates truncated to whole numbers (limited to
    // int16, NaN 0), flow_comp_m_x/y the flow less the body rates, the
    // quality, ground_distance the height above ground (0 unknown) and
    // the flow rates as they are.
    static void optical_flow_fields(uint64_t time_us, uint8_t quality,
                                    const Vector2<float> &flow_rate_rad_s,
                                    const Vector2<float> &body_rate_rad_s, float hagl_m,
                                    mavlink_optical_flow_t &m);

protected:
    uint8_t sysid_my_gcs() const override;
    bool sysid_enforce() const override;
    // Custom mode (1) always; manual input (64) in a mode with manual
    // input; guided (8) in an autopilot mode; outside Initialising also 64
    // when STICK_MIXING is above 0 and 128 when armed.
    uint8_t base_mode() const override;
    // Critical (5) in any failsafe or the EKF failsafe; else calibrating
    // (2) while initialising, standby (3) in Hold, active (4) otherwise.
    uint8_t vehicle_system_status() const override;
    uint32_t telem_delay() const override;
    // REQUEST_DATA_STREAM rates are kept across reboots.
    bool persist_streamrates() const override { return true; }
    MAV_RESULT handle_command_int_packet(const mavlink_command_int_t &packet,
                                         const mavlink_message_t &msg) override;
    bool set_home_to_current_location(bool lock) override;
    bool set_home(const Location &loc, bool lock) override;
    bool arm_vehicle(bool do_checks) override;
    bool disarm_vehicle(bool do_checks) override;
    bool run_prearm_checks() override;
    // The compass calibrator's start, accept and cancel commands.
    MAV_RESULT handle_compass_command(const mavlink_command_int_t &packet) override;
    bool send_mag_cal_progress() override;
    bool send_mag_cal_report() override;
    // Corrections and injected data (GPS_RTCM_DATA, GPS_INJECT_DATA) and
    // the other GPS messages go to the GPS front end.
    void handle_gps_message(const mavlink_message_t &msg) override;

    // NAV_CONTROLLER_OUTPUT (in an autopilot mode),
    // POSITION_TARGET_GLOBAL_INT (with a desired location),
    // RC_CHANNELS_SCALED and WIND (with a wind vane) are the vehicle's;
    // everything else is the base's.
    bool try_send_message(hk_message id) override;
    // The motors' throttle, whole percent.
    int16_t vfr_hud_throttle() const override;
    bool get_home_location(Location &loc) const override;
    bool get_origin_location(Location &loc) const override;
    // y = 1 / 2: the wind vane's direction / speed calibration (ACCEPTED
    // when started, else FAILED); everything else the base's.
    MAV_RESULT _handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                     const mavlink_message_t &msg) override;

private:
    // SET_ATTITUDE_TARGET, SET_POSITION_TARGET_LOCAL_NED and
    // SET_POSITION_TARGET_GLOBAL_INT to the Guided mode, only while the
    // current mode is in guided control; true when msg was one of them.
    bool handle_guided_message(const mavlink_message_t &msg);
    // NAV_RETURN_TO_LAUNCH, MISSION_START, DO_CHANGE_SPEED, DO_SET_REVERSE,
    // NAV_SET_YAW_SPEED and DO_REPOSITION; handled false for others.
    MAV_RESULT handle_navigation_command(Trakon &v, const mavlink_command_int_t &packet,
                                         bool &handled);
    // Outside guided control only with the change-mode flag (else
    // DENIED); a valid, non-zero position (else DENIED); Guided entered
    // (else FAILED), param1 > 0 as its speed, then the destination.
    MAV_RESULT handle_command_do_reposition(Trakon &v, const mavlink_command_int_t &packet);
    // "Received message (NAME) is deprecated" (info, this link), not twice
    // for one name in a row nor within 30 s of the last one.
    void send_deprecation_warning(const char *name);
    // One PID_TUNING per GCS_PID_MASK bit, in bit order: 0 steering rate
    // (axis 5), 1 speed (4), 2 balance-bot pitch (2), 3 and 4 the wheel
    // rates (7, 8), 5 sail heel (9); stops when the port has no room.
    void send_pid_tuning(Trakon &v);

    const GCS_Trakon &_front;
    const char *_deprecation_name = nullptr;
    uint32_t _deprecation_ms = 0;
};
