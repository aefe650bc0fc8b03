#pragma once
// TrakonAuxTargets: what the generic auxiliary switch functions act on,
// answered from the vehicle's members: arming and disarming (method 2,
// with checks), the relays, the outputs' emergency stop and the logger's
// pause, the lost-vehicle sound, the video transmitter's power and the
// airspeed sensors' use, the fence and the proximity avoidance flag, the
// camera trigger's picture and video. Targets the vehicle does not host
// (mission, GPS, compass, optical flow) keep the base's "not done" answer;
// of the estimator's functions the yaw reset is answered.
//
// A member of the vehicle (borrowed reference). Main thread.

#include "io/rc/RC_AuxTargets.hpp"

class Trakon;

class TrakonAuxTargets : public RC_AuxTargets {
public:
    explicit TrakonAuxTargets(Trakon &vehicle) : _v(vehicle) {}

    bool arm() override;
    bool disarm() override;
    bool is_armed() override;
    bool set_relay(uint8_t index, bool on) override;
    bool camera_take_picture() override;
    bool camera_record_video(bool on) override;
    bool set_emergency_stop(bool on) override;
    bool logging_pause(bool pause) override;
    // Function 30: the lost-vehicle sound while the switch is high.
    bool notify_lost_vehicle(bool on) override;
    // Function 94: the video transmitter's power from a 6-position switch.
    bool vtx_power_level(uint8_t position) override;
    // Function 106: the airspeed sensors out of use while on.
    bool airspeed_force_off(bool on) override;
    // Function 158: the flow scale calibration runs while high.
    bool optflow_present() override;
    bool optflow_calibrate(bool start) override;
    bool visual_odometry_align_yaw() override;
    // Function 11: the fence on while the switch is high.
    bool fence_enable(bool on) override;
    // Function 40: proximity avoidance on (high) or off (low).
    bool avoidance_enable(bool on) override;
    // Function 104: the estimator's yaw reset, on each switch to high.
    bool ekf_request_yaw_reset() override;

private:
    Trakon &_v;
};
