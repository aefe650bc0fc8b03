/*
 * Ties one telemetry link to the vehicle: it reports the vehicle's mode and state, and routes
 * incoming messages and commands to the subsystems that handle them. Messages enter through
 * handle_message() and commands through handle_command_int_packet(); both try the vehicle's own
 * handlers first and leave the rest to the base link. System ids and the telemetry delay come from
 * the front end, while vehicle state is reached through the Trakon singleton. That pointer is
 * checked for null on each use, and every function has its own answer for that case.
 */
#include "vehicle/GCS_MAVLINK_Trakon.hpp"

#include "vehicle/Trakon.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"
#include "sensors/compass/HK_CompassCalLink.hpp"
#include "vehicle/GCS_Trakon.hpp"
#include "vehicle/fence/QV_FenceMavlink.hpp"

uint8_t GCS_MAVLINK_Trakon::sysid_my_gcs() const
{
    return _front.sysid_my_gcs();
}
bool GCS_MAVLINK_Trakon::sysid_enforce() const
{
    return _front.sysid_enforce();
}
uint32_t GCS_MAVLINK_Trakon::telem_delay() const
{
    return _front.telem_delay();
}

// Flags are OR-ed, so manual input may be set twice without harm. Armed in an autopilot mode
// without manual input and with stick mixing 0 gives 1 + 8 + 128 = 137; stick mixing 1 adds 64,
// giving 201.
uint8_t GCS_MAVLINK_Trakon::base_mode() const
{
    uint8_t mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;
    const Trakon *v = Trakon::get_singleton();
    if (v == nullptr) {
        return uint8_t(mode | MAV_MODE_FLAG_MANUAL_INPUT_ENABLED);
    }
    const Mode &current = v->current_mode();
    if (current.has_manual_input()) {
        mode |= MAV_MODE_FLAG_MANUAL_INPUT_ENABLED;
    }
    if (current.is_autopilot_mode()) {
        mode |= MAV_MODE_FLAG_GUIDED_ENABLED;
    }
    // While initialising, neither stick mixing nor the armed state is reported, even if the board
    // is armed.
    if (current.mode_number() != Mode::Number::INITIALISING) {
        if (v->g2().stick_mixing.get() > 0) {
            mode |= MAV_MODE_FLAG_MANUAL_INPUT_ENABLED;
        }
        if (hal.util != nullptr && hal.util->get_soft_armed()) {
            mode |= MAV_MODE_FLAG_SAFETY_ARMED;
        }
    }
    return mode;
}

uint8_t GCS_MAVLINK_Trakon::vehicle_system_status() const
{
    const Trakon *v = Trakon::get_singleton();
    if (v == nullptr) {
        return MAV_STATE_ACTIVE;
    }
    // Tested before the mode, so a failsafe in Hold reports critical and not standby.
    if (v->failsafe_bits() != 0 || v->ekf_failsafe_active()) {
        return MAV_STATE_CRITICAL;
    }
    switch (v->current_mode().mode_number()) {
    case Mode::Number::INITIALISING:
        return MAV_STATE_CALIBRATING;
    case Mode::Number::HOLD:
        return MAV_STATE_STANDBY;
    default:
        return MAV_STATE_ACTIVE;
    }
}

void GCS_MAVLINK_Trakon::handle_message(const mavlink_message_t &msg)
{
    // The followed system's positions, before anything else sees them.
    if (HK_Follow *follow = HK_Follow::get_singleton()) {
        follow->handle_msg(msg);
    }
    // True also for a guided message that was ignored, which keeps it from reaching the base link.
    if (handle_guided_message(msg)) {
        // a guided target, taken or ignored
    } else if (msg.msgid == MAVLINK_MSG_ID_OPTICAL_FLOW) {
        // With no flow sensor object the message is dropped here; it doesn't fall through to the
        // base. The landing target, vision delta and distance branches behave the same way.
        HK_OpticalFlow *of = HK::opticalflow();
        if (of != nullptr) {
            of->handle_msg(msg);
        }
    } else if (msg.msgid == MAVLINK_MSG_ID_LANDING_TARGET) {
        if (QV_PrecLand *precland = QV_PrecLand::get_singleton()) {
            precland->handle_msg(msg, HK_HAL::millis());
        }
    } else if (msg.msgid == MAVLINK_MSG_ID_VISION_POSITION_DELTA) {
        if (HK_VisualOdom *vo = HK::visualodom()) {
            vo->handle_vision_position_delta_msg(msg);
        }
    } else if (msg.msgid == MAVLINK_MSG_ID_DISTANCE_SENSOR) {
        RangeFinder *rf = HK::rangefinder();
        if (rf != nullptr) {
            rf->handle_msg(msg);
        }
    } else {
        GCS_MAVLINK::handle_message(msg);
    }
    // Reached after whichever branch took the message, so the CAN manager sees messages handled
    // above too.
    Trakon *v = Trakon::get_singleton();
    if (v == nullptr) {
        return;
    }
    if (msg.msgid == MAVLINK_MSG_ID_CAN_FILTER_MODIFY) {
        v->can_mgr.handle_can_filter_modify(msg);
    }
    // Queues CAN_FRAME and CANFD_FRAME; every message drains the queue.
    v->can_mgr.handle_can_frame(msg);
}

void GCS_MAVLINK_Trakon::handle_gps_message(const mavlink_message_t &msg)
{
    HK::gps().handle_msg(get_chan(), msg);
}

MAV_RESULT GCS_MAVLINK_Trakon::handle_command_int_packet(const mavlink_command_int_t &packet,
                                                         const mavlink_message_t &msg)
{
    Trakon *v = Trakon::get_singleton();
    if (v != nullptr) {
        bool handled = false;
        // The result only counts when handled comes back true; otherwise the command goes on to
        // the checks below.
        const MAV_RESULT result = handle_navigation_command(*v, packet, handled);
        if (handled) {
            return result;
        }
    }
    // Needs no vehicle object, so it is answered even when v is null.
    if (packet.command == MAV_CMD_DO_FENCE_ENABLE) {
        return QV_FenceMavlink::do_fence_enable(HK::fence(), packet.param1);
    }
    if (packet.command == MAV_CMD_CAN_FORWARD && v != nullptr) {
        return v->can_mgr.handle_can_forward(get_chan(), packet, msg) ? MAV_RESULT_ACCEPTED
                                                                      : MAV_RESULT_FAILED;
    }
    // Past this point v is not null and the command is a motor test. A CAN_FORWARD without a
    // vehicle also leaves here, to the base.
    if (packet.command != MAV_CMD_DO_MOTOR_TEST || v == nullptr) {
        return GCS_MAVLINK::handle_command_int_packet(packet, msg);
    }
    // Values outside the fields' ranges are refused by the checks (an
    // order or type that names nothing, a value beyond the pulse range).
    const float order = packet.param1;
    const float type = packet.param2;
    const float value = packet.param3;
    // Written as "not within range" so that NaN, for which every comparison is false, is refused
    // too. The check must precede the casts below, since converting a float that doesn't fit the
    // integer type is undefined. Type 256 is refused; order 2.9 passes and is truncated to 2.
    if (!(order >= 0.0f && order <= 255.0f) || !(type >= 0.0f && type <= 255.0f) ||
        !(value >= -32768.0f && value <= 32767.0f) || !(packet.param4 >= 0.0f)) {
        return MAV_RESULT_FAILED;
    }
    // Without captures the lambda can serve as a plain callback; the link travels as ctx, which
    // must be this same class for the cast back. The "%s" keeps a percent sign in the text from
    // being read as a format.
    const Trakon::TextSink sink = [](void *ctx, uint8_t severity, const char *text) {
        static_cast<const GCS_MAVLINK_Trakon *>(ctx)->send_text(severity, "%s", text);
    };
    return MAV_RESULT(v->mavlink_motor_test_start(sink, this,
                                                  HK_MotorsUGV::motor_test_order(uint8_t(order)),
                                                  uint8_t(type), int16_t(value), packet.param4));
}

// Like the home, arming and pre-arm requests below, this answers false without a vehicle; the &&
// keeps the null pointer from being used.
bool GCS_MAVLINK_Trakon::set_home_to_current_location(bool lock)
{
    Trakon *v = Trakon::get_singleton();
    return v != nullptr && v->set_home_to_current_location(lock);
}

bool GCS_MAVLINK_Trakon::set_home(const Location &loc, bool lock)
{
    Trakon *v = Trakon::get_singleton();
    return v != nullptr && v->set_home(loc, lock);
}

bool GCS_MAVLINK_Trakon::arm_vehicle(bool do_checks)
{
    Trakon *v = Trakon::get_singleton();
    return v != nullptr && v->arming.arm(HK_Arming::Method::MAVLINK, do_checks);
}

bool GCS_MAVLINK_Trakon::disarm_vehicle(bool do_checks)
{
    Trakon *v = Trakon::get_singleton();
    return v != nullptr && v->arming.disarm(HK_Arming::Method::MAVLINK, do_checks);
}

bool GCS_MAVLINK_Trakon::run_prearm_checks()
{
    Trakon *v = Trakon::get_singleton();
    return v != nullptr && v->arming.pre_arm_checks(true);
}

MAV_RESULT GCS_MAVLINK_Trakon::handle_compass_command(const mavlink_command_int_t &packet)
{
    Trakon *v = Trakon::get_singleton();
    return v != nullptr ? MAV_RESULT(v->compass.handle_mag_cal_command(packet))
                        : MAV_RESULT_UNSUPPORTED;
}

namespace {

// The link as the compass front end sees it.
class CompassCalLink final : public HK_CompassCalLink {
public:
    // Only a reference is kept, so the adapter must not outlive the link. It is built on the stack
    // for each send and is gone when that call returns.
    explicit CompassCalLink(GCS_MAVLINK &link) : _link(link) {}
    mavlink_channel_t get_chan() const override { return _link.get_chan(); }
    uint16_t txspace() const override { return _link.txspace(); }
    uint8_t packet_overhead() const override { return _link.packet_overhead(); }
    void out_of_space_to_send() override { _link.out_of_space_to_send(); }

private:
    GCS_MAVLINK &_link;
};

} // namespace

// Without a vehicle this answers true, as the report below does, unlike the requests above, which
// answer false.
bool GCS_MAVLINK_Trakon::send_mag_cal_progress()
{
    Trakon *v = Trakon::get_singleton();
    CompassCalLink link(*this);
    return v == nullptr || v->compass.send_mag_cal_progress(link);
}

bool GCS_MAVLINK_Trakon::send_mag_cal_report()
{
    Trakon *v = Trakon::get_singleton();
    CompassCalLink link(*this);
    return v == nullptr || v->compass.send_mag_cal_report(link);
}
