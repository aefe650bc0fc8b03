#pragma once
// HK_Arming_Trakon: the vehicle's arming. It answers the base's checks
// from the vehicle's components (safety switch, barometers, inertial
// sensors, battery, logging, radio, outputs, loop rate, internal errors,
// aux switches), adds the vehicle's own (mixer configuration, the mode's
// consent, a position estimate when the mode needs one) and, on arming and
// disarming, updates the soft-armed state and says "Throttle armed" /
// "Throttle disarmed". The ARM record (id 186, "QBIBB",
// "TimeUS,ArmState,ArmChecks,Forced,Method") goes into the vehicle's log
// as a critical block, followed by EV 10 or 11.
//
// A member of the vehicle (borrowed reference). Main thread, except
// clear_armed_now (see HK_Arming).

#include "vehicle/arming/HK_Arming.hpp"

class Trakon;

class HK_Arming_Trakon : public HK_Arming {
public:
    explicit HK_Arming_Trakon(Trakon &vehicle) : _v(vehicle) {}

    bool arm(Method method, bool do_arming_checks = true) override;
    bool disarm(Method method, bool do_disarm_checks = true) override;
    bool pre_arm_checks(bool report) override;
    bool arm_checks(Method method) override;
    // Also with ARMING_CHECK 0 or a forced arm: a passthrough session
    // holding the outputs or the port ("ESC passthrough active").
    bool mandatory_checks(bool report) override;
    // Tells the board whether the outputs may move (armed and the safety
    // switch not holding them), and the logger the board's state.
    void update_soft_armed();
    // The ARM record of a disarm made by the timer thread, stamped with
    // the moment it happened (µs).
    void write_async_disarm_record(Method method, uint64_t time_us);
    // The radio calibration check without a report (the motor test's).
    bool rc_calibration_ok() { return rc_calibration_checks(false); }

protected:
    bool hardware_safety_check(bool report) override;
    bool barometer_checks(bool report) override;
    bool ins_checks(bool report) override;
    bool gps_checks(bool report) override;
    bool battery_checks(bool report) override;
    bool rangefinder_checks(bool report) override;
    bool logging_checks(bool report) override;
    bool manual_transmitter_checks(bool report) override;
    bool rc_calibration_checks(bool report) override;
    bool servo_checks(bool report) override;
    bool system_checks(bool report) override;
    bool disarm_switch_checks(bool report) override;
    // The path planner's check, with its text or "Check Object Avoidance".
    bool oa_checks(bool report);
    // No ESC configuration session holds the outputs or the port.
    bool escpass_checks(bool report);
    // ARMING_MIS_ITEMS and "Mode requires mission" (Auto with home alone).
    bool mission_checks(bool report) override;
    // A terrain-relative mission item needs a terrain database.
    bool terrain_database_required() const override;
    bool estop_checks(bool report) override;
    bool rc_arm_checks(Method method) override;
    void log_write_arm_disarm(bool forced, Method method) override;
    void logger_arming_failure() override;
    bool logger_prepare_for_arming(bool &started) override;
    void logger_set_long_persist(bool on) override;

private:
    // Consistency of the first two accelerometers (gyroscopes) held for
    // more than 9999 ms; true at once with fewer than two.
    bool accels_consistent();
    bool gyros_consistent();
    static bool consistent_for(bool ok_now, uint32_t &since_ms);
    void write_arm_record(bool forced, Method method, uint64_t time_us);
    Trakon &_v;
    uint64_t _async_time_us = 0;
};
