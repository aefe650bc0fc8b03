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

#include "gcs/GCS_MAVLINK.hpp"

class GCS_Trakon;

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

protected:
    uint8_t sysid_my_gcs() const override;
    bool sysid_enforce() const override;
    // Custom mode bit (1) and manual input (64); armed adds 128.
    uint8_t base_mode() const override;
    uint8_t vehicle_system_status() const override { return MAV_STATE_ACTIVE; }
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

private:
    const GCS_Trakon &_front;
};
