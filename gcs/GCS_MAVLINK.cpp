/*
 * Runs one MAVLink link on a serial port, from start-up through receiving to choosing what to
 * send. init() must succeed first, as it binds the channel that the rest uses. update_receive()
 * feeds port bytes to the parser, and each finished frame passes routing and the sender check
 * before handle_message() dispatches it. Sending is mostly deferred: requests set bits or slots
 * that update_send() works off as room and time allow, where a false from a try-send method means
 * the message is kept for later. Links share the routing table and per-channel bit masks, so a
 * change to those affects the other links too.
 */
#include "gcs/GCS_MAVLINK.hpp"

#include "core/common/HK_FWVersion.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/internal_error/HK_InternalError.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "core/mainloop/HK_RTC.hpp"
#include "core/mainloop/HK_Scheduler.hpp"
#include "core/mainloop/HK_SerialManager.hpp"
#include "core/mainloop/HK_Vehicle.hpp"
#include "gcs/GCS.hpp"
#include "gcs/GCS_FenceStore.hpp"
#include "gcs/GCS_LogStructure.hpp"
#include "gcs/GCS_MAVLINK_InProgress.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Util.hpp"
#include "io/camera/HK_Camera.hpp"
#include "io/notify/HK_Notify.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"

#include <cmath>
#include <cstring>
#include <limits>

// One bit per channel, shared by the links. send_message() sets or clears it when a heartbeat is
// requested, and the link statistics read it.
uint8_t GCS_MAVLINK::chan_is_streaming = 0;

namespace {

constexpr uint32_t START_BAUD = 115200;
// The main loop's rate when the scheduler has none yet (SCHED_LOOP_RATE's
// default), and the largest transmit ring a link asks for.
constexpr uint16_t DEFAULT_LOOP_HZ = 50;
constexpr uint32_t MAX_TX_RING = 4096;
constexpr uint32_t START_BYTE_WAIT_MS = 1;
// Bytes of a TIMESYNC payload, the room its request and answer need.
constexpr uint8_t TIMESYNC_ROOM = 16;
// MAV_AUTOPILOT value ground stations expect of this firmware's dialect.
constexpr uint8_t HEARTBEAT_AUTOPILOT = 3;

// These frames are produced by the radio modem itself and not by a station behind it. They
// therefore do not mark a channel as active, and they pass the sender check whatever system id
// they carry.
bool is_radio_message(uint32_t msgid)
{
    return msgid == MAVLINK_MSG_ID_RADIO || msgid == MAVLINK_MSG_ID_RADIO_STATUS;
}

} // namespace

GCS_MAVLINK::GCS_MAVLINK(GCS_MAVLINK_Parameters &params, HK_HAL::UARTDriver &uart)
    : _port(uart), _streamrates(params)
{
}

// Takes the port that the serial manager lists as MAVLink number instance. The checks that can
// fail come before the first change, so a false return leaves the port and the channel state as
// they were.
bool GCS_MAVLINK::init(uint8_t instance)
{
    if (instance >= GCS::MAX_LINKS) {
        return false;
    }
    HK_SerialManager *serial = HK::serialmanager();
    if (serial == nullptr) {
        return false;
    }
    const HK_SerialManager::UARTState *state =
        serial->find_protocol_instance(HK_SerialManager::SerialProtocol_MAVLink, instance);
    if (state == nullptr) {
        return false;
    }
    // The channel number is the instance number, so the third MAVLink port is channel 2. The 8-bit
    // masks built from it need a channel below 8.
    _chan = mavlink_channel_t(instance);
    _protocol = uint8_t(state->protocol.get());
    _port_options = uint16_t(state->options.get());
    mavlink_reset_channel_status(_chan);
    const uint8_t bit = uint8_t(1U << _chan);
    // Besides marking the channel private for the others, this bit stops the periodic time
    // synchronisation request in update_receive().
    if ((_port_options & OPTION_MAVLINK_NO_FORWARD) != 0) {
        mavlink_private |= bit;
    }

    // The start bytes, at the start rate without flow control, tell a
    // radio or a bootloader on the far side that an autopilot is there.
    _port.begin(START_BAUD);
    // With flow control on, a far side that does not signal ready could hold the start bytes back.
    // The previous setting is kept to be put back afterwards.
    const HK_HAL::UARTDriver::flow_control old_flow = _port.get_flow_control();
    _port.set_flow_control(HK_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    for (uint8_t i = 0; i < 3; i++) {
        if (hal.scheduler != nullptr) {
            hal.scheduler->delay(START_BYTE_WAIT_MS);
        }
        (void)_port.write(uint8_t(0x30));
        (void)_port.write(uint8_t(0x20));
    }
    if (hal.scheduler != nullptr) {
        // Lets the last pair leave before the port is set to its own rate: two bytes take about
        // 0.17 ms at 115200 baud, so 1 ms is enough.
        hal.scheduler->delay(START_BYTE_WAIT_MS);
    }
    _port.set_flow_control(old_flow);
    const uint32_t baud = HK_SerialManager::map_baudrate(state->baud.get());
    _port.begin(baud);
    // Senders fill the transmit ring once per main loop (the log download,
    // the parameter list, the streams); a ring smaller than what the port
    // carries in one loop leaves the line idle for the rest of it. The
    // USB console (204800 B/s) at 50 Hz needs 4096 bytes.
    HK_Scheduler *sched = HK::scheduler();
    const uint16_t rate_hz = sched != nullptr ? sched->loop_rate_hz() : 0;
    // A scheduler that reports rate 0 gets the default, which also prevents a division by zero in
    // the next step.
    const uint16_t loop_hz = rate_hz > 0 ? rate_hz : DEFAULT_LOOP_HZ;
    const uint32_t per_loop = _port.bw_in_bytes_per_second() / loop_hz;
    // On a freshly opened port the free space stands for the ring's size. A port reporting 11520
    // bytes/s at 50 Hz needs 230 bytes; the port is opened a second time only when its ring is
    // smaller than that.
    if (per_loop > _port.txspace()) {
        _port.begin(baud, 0, uint16_t(per_loop < MAX_TX_RING ? per_loop : MAX_TX_RING));
    }

    if (GCS *front = gcs_ptr()) {
        front->register_port(_chan, &_port);
    }
    // A port set to this protocol starts with MAVLink 1 output, and packetReceived() lifts that
    // flag only for the two other protocols.
    if (_protocol == HK_SerialManager::SerialProtocol_MAVLink) {
        mavlink_status_t *status = mavlink_get_channel_status(_chan);
        status->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    }
    load_signing_key(true);
    return true;
}

// ---- receive road

void GCS_MAVLINK::update_receive(uint32_t max_time_us)
{
    // A locked port is in other hands: its bytes are left unread here, and txspace() reports 0 so
    // that nothing is sent either.
    if (_locked) {
        return;
    }
    const uint32_t tstart_us = HK_HAL::micros();
    const uint32_t now_ms = HK_HAL::millis();
    // The count is taken once, so bytes that arrive during the loop wait for the next call and a
    // busy port cannot keep it running.
    const uint32_t nbytes = _port.available();
    mavlink_status_t *status = mavlink_get_channel_status(_chan);
    for (uint32_t i = 0; i < nbytes; i++) {
        uint8_t c;
        if (!_port.read(c)) {
            break;
        }
        // The other protocol is offered bytes only after MAVLink has been quiet for longer than
        // ALTERNATIVE_IDLE_MS, so it cannot take bytes from a working link.
        if (_alt_handler && now_ms - _last_frame_ms > ALTERNATIVE_IDLE_MS) {
            if (_alt_handler(c, &_port)) {
                _alt_accepted = true;
                _alt_accepted_ms = now_ms;
                if (GCS::get_singleton() != nullptr) {
                    GCS::get_singleton()->set_alternative_active(uint8_t(_chan), true);
                }
            }
            // After an acceptance the MAVLink parser gets no bytes, not even ones the handler
            // turns down, until the handler has accepted nothing for the idle time. Before a first
            // acceptance both see every byte.
            if (_alt_accepted && now_ms - _alt_accepted_ms < ALTERNATIVE_IDLE_MS) {
                continue;
            }
        }
        bool parsed_packet = false;
        mavlink_framing_t framing = mavlink_parse_char(_chan, c, &_rxmsg);
        // One byte can complete more than one frame, as the parser may hold bytes it has to look
        // at again. It is asked until it has no further complete frame; otherwise a frame would
        // wait for the next byte.
        while (framing == MAVLINK_FRAMING_OK) {
            if (hal.util != nullptr) {
                // Holds the id of the frame being handled and is put back to 0 afterwards, so a
                // handler that does not return leaves its message id behind.
                hal.util->persistent_data.last_mavlink_msgid = uint16_t(_rxmsg.msgid);
            }
            packetReceived(*status, _rxmsg);
            frame_parsed(now_ms);
            if (hal.util != nullptr) {
                hal.util->persistent_data.last_mavlink_msgid = 0;
            }
            parsed_packet = true;
            framing = mavlink_parse_resume(_chan, &_rxmsg);
        }
        // The clock is read after a byte that completed a frame and otherwise at every 100th byte,
        // to keep the cost per byte low. Unread bytes stay in the port for the next call, so a
        // stop loses nothing.
        if ((parsed_packet || i % 100 == 0) && HK_HAL::micros() - tstart_us > max_time_us) {
            break;
        }
    }

    if (now_ms - _timesync_last_sent_ms > TIMESYNC_INTERVAL_MS && !is_private()) {
        if (txspace() >= packet_overhead() + TIMESYNC_ROOM) {
            send_timesync();
            // The time moves on only after a send. Without room the request is tried again at the
            // next call and not a whole interval later.
            _timesync_last_sent_ms = now_ms;
        } else {
            out_of_space_to_send();
        }
    }

    const uint8_t bit = uint8_t(1U << _chan);
    // Channels that neither heard a MAVLink peer nor stream are left out, so unused ports do not
    // fill the log.
    if (((mavlink_active | chan_is_streaming) & bit) != 0 && now_ms - _last_stats_ms > 1000) {
        _last_stats_ms = now_ms;
        write_link_stats();
    }
}

// One handler at a time: a different one is refused until the present one is removed by passing an
// empty handler. Passing the same handler again is accepted and replaces its hook.
bool GCS_MAVLINK::set_alternative_protocol(AlternativeHandler handler, FrameSeenHook frame_seen)
{
    if (handler && _alt_handler && handler != _alt_handler) {
        return false;
    }
    _alt_handler = handler;
    // Without a handler the hook is emptied too, so a removed protocol is not called back when a
    // frame arrives.
    _alt_frame_seen = handler ? frame_seen : FrameSeenHook();
    _alt_accepted = false;
    return true;
}

// A complete MAVLink frame wins the port back. The acceptance is withdrawn and the idle time
// starts again, and the hook lets the other protocol learn that the port is no longer its own.
void GCS_MAVLINK::frame_parsed(uint32_t now_ms)
{
    _last_frame_ms = now_ms;
    if (GCS::get_singleton() != nullptr) {
        GCS::get_singleton()->set_alternative_active(uint8_t(_chan), false);
    }
    if (_alt_handler) {
        _alt_accepted = false;
        if (_alt_frame_seen) {
            _alt_frame_seen(&_port);
        }
    }
}

void GCS_MAVLINK::write_link_stats()
{
    HK_Logger *logger = HK::logger();
    if (logger == nullptr) {
        return;
    }
    const mavlink_status_t *status = mavlink_get_channel_status(_chan);
    const uint8_t bit = uint8_t(1U << _chan);
    uint8_t flags = 0;
    if (status->signing != nullptr) {
        flags |= LOG_MAV_FLAG_SIGNING;
    }
    if ((mavlink_active & bit) != 0) {
        flags |= LOG_MAV_FLAG_ACTIVE;
    }
    if ((chan_is_streaming & bit) != 0) {
        flags |= LOG_MAV_FLAG_STREAMING;
    }
    if ((mavlink_private & bit) != 0) {
        flags |= LOG_MAV_FLAG_PRIVATE;
    }
    if (_locked) {
        flags |= LOG_MAV_FLAG_LOCKED;
    }
    // Filled by position, so the order must stay that of log_MAV_Stats and of the "QBHHHBHH"
    // format. The 3 header bytes and 8+1+2+2+2+1+2+2 bytes of fields make the 23 that the header
    // asserts. The narrowed counts wrap at 65536.
    const log_MAV_Stats pkt{
        {HEAD_BYTE1, HEAD_BYTE2, LOG_MAV_STATS_MSG},
        HK_HAL::micros64(),
        uint8_t(_chan),
        _send_packet_count,
        uint16_t(status->packet_rx_success_count),
        uint16_t(status->packet_rx_drop_count),
        flags,
        _stream_slowdown_ms,
        _out_of_space_to_send_count,
    };
    (void)logger->WriteBlock(&pkt, sizeof(pkt));
}

// The order matters: the link state is updated for every frame, routing then decides whether the
// frame concerns this vehicle, and the sender check comes last. A frame from a refused sender has
// thus still been learned and forwarded.
void GCS_MAVLINK::packetReceived(const mavlink_status_t &status, const mavlink_message_t &msg)
{
    const uint8_t bit = uint8_t(1U << _chan);
    if (!is_radio_message(msg.msgid)) {
        mavlink_active |= bit;
    }
    mavlink_status_t *own = mavlink_get_channel_status(_chan);
    // The first MAVLink 2 frame heard shows that the far side understands it, so output changes
    // over from MAVLink 1. A port set to the plain MAVLink protocol keeps its flag.
    if (msg.magic == MAVLINK_STX && (own->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) != 0 &&
        (_protocol == HK_SerialManager::SerialProtocol_MAVLink2 ||
         _protocol == HK_SerialManager::SerialProtocol_MAVLinkHL)) {
        own->flags &= uint8_t(~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
    }
    // Routing learns the sender, forwards what is addressed elsewhere and
    // says whether the frame is ours to act on too.
    if (!routing.check_and_forward(uint8_t(_chan), msg)) {
        return;
    }
    if (!accept_packet(status, msg)) {
        return;
    }
    handle_message(msg);
}

bool GCS_MAVLINK::accept_packet(const mavlink_status_t &status, const mavlink_message_t &msg) const
{
    (void)status;
    // Senders with the vehicle's own system id, such as a companion computer, and the configured
    // ground station pass in any case. Others pass only while enforcement is off.
    if (msg.sysid == mavlink_system.sysid || msg.sysid == sysid_my_gcs() ||
        is_radio_message(msg.msgid)) {
        return true;
    }
    return !sysid_enforce();
}

// Each frame goes to one handler by its id, and ids without a case are ignored. Several handlers
// belong to front ends that may be missing; the frame is then dropped without an answer.
void GCS_MAVLINK::handle_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_HEARTBEAT:
        // A heartbeat from any accepted sender refreshes this link's time, but only one from the
        // configured ground station is passed on to the front end.
        _last_heartbeat_ms = HK_HAL::millis();
        if (msg.sysid == sysid_my_gcs()) {
            if (GCS *front = gcs_ptr()) {
                front->note_gcs_heartbeat(HK_HAL::millis());
            }
        }
        break;
    case MAVLINK_MSG_ID_SYSTEM_TIME:
        handle_system_time_message(msg);
        break;
    case MAVLINK_MSG_ID_SET_MODE:
        handle_set_mode(msg);
        break;
    case MAVLINK_MSG_ID_PARAM_REQUEST_READ:
    case MAVLINK_MSG_ID_PARAM_REQUEST_LIST:
    case MAVLINK_MSG_ID_PARAM_SET:
        handle_common_param_message(msg);
        break;
    case MAVLINK_MSG_ID_COMMAND_INT:
        handle_command_int(msg);
        break;
    case MAVLINK_MSG_ID_COMMAND_LONG:
        handle_command_long(msg);
        break;
    case MAVLINK_MSG_ID_TIMESYNC:
        handle_timesync(msg);
        break;
    case MAVLINK_MSG_ID_REQUEST_DATA_STREAM:
        handle_request_data_stream(msg);
        break;
    case MAVLINK_MSG_ID_MANUAL_CONTROL:
        handle_manual_control(msg);
        break;
    case MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE:
        handle_rc_channels_override(msg);
        break;
    case MAVLINK_MSG_ID_COMMAND_ACK:
        handle_command_ack(msg);
        break;
    case MAVLINK_MSG_ID_HIL_GPS:
    case MAVLINK_MSG_ID_GPS_INJECT_DATA:
    case MAVLINK_MSG_ID_GPS_INPUT:
    case MAVLINK_MSG_ID_GPS_RTCM_DATA:
        handle_gps_message(msg);
        break;
    case MAVLINK_MSG_ID_NAMED_VALUE_FLOAT:
        handle_named_value(msg);
        break;
    case MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE:
    case MAVLINK_MSG_ID_GLOBAL_VISION_POSITION_ESTIMATE:
    case MAVLINK_MSG_ID_VICON_POSITION_ESTIMATE:
    case MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE:
    case MAVLINK_MSG_ID_ATT_POS_MOCAP:
    case MAVLINK_MSG_ID_ODOMETRY:
        handle_external_nav(msg);
        break;
    case MAVLINK_MSG_ID_STATUSTEXT:
        handle_statustext(msg);
        break;
    case MAVLINK_MSG_ID_AUTOPILOT_VERSION_REQUEST:
        // Only queued here. The answer goes out from update_send() when there is room, so several
        // requests in a row give one reply.
        send_message(MSG_AUTOPILOT_VERSION);
        break;
    case MAVLINK_MSG_ID_RADIO_STATUS:
    case MAVLINK_MSG_ID_RADIO:
        handle_radio_status(msg);
        break;
    case MAVLINK_MSG_ID_SETUP_SIGNING:
        handle_setup_signing(msg);
        break;
    case MAVLINK_MSG_ID_LOG_REQUEST_LIST:
    case MAVLINK_MSG_ID_LOG_REQUEST_DATA:
    case MAVLINK_MSG_ID_LOG_ERASE:
    case MAVLINK_MSG_ID_LOG_REQUEST_END:
        if (HK_Logger *logger = HK::logger()) {
            logger->handle_log_message(*this, msg);
        }
        break;
    case MAVLINK_MSG_ID_REMOTE_LOG_BLOCK_STATUS:
        if (HK_Logger *logger = HK::logger()) {
            logger->remote_log_block_status_msg(*this, msg);
        }
        break;
    case MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL:
        handle_file_transfer_protocol(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_REQUEST_LIST:
    case MAVLINK_MSG_ID_MISSION_REQUEST_INT:
    case MAVLINK_MSG_ID_MISSION_REQUEST:
    case MAVLINK_MSG_ID_MISSION_COUNT:
    case MAVLINK_MSG_ID_MISSION_WRITE_PARTIAL_LIST:
    case MAVLINK_MSG_ID_MISSION_CLEAR_ALL:
    case MAVLINK_MSG_ID_MISSION_ITEM:
    case MAVLINK_MSG_ID_MISSION_ITEM_INT:
    case MAVLINK_MSG_ID_MISSION_SET_CURRENT:
        handle_common_mission_message(msg);
        break;
    case MAVLINK_MSG_ID_RALLY_POINT:
    case MAVLINK_MSG_ID_RALLY_FETCH_POINT:
        handle_common_rally_message(msg);
        break;
    case MAVLINK_MSG_ID_FENCE_POINT:
    case MAVLINK_MSG_ID_FENCE_FETCH_POINT:
        // The older fence protocol, answered by the fence store itself;
        // ignored without one.
        if (GCS *front = gcs_ptr()) {
            if (GCS_FenceStore *fence = front->fence_store()) {
                fence->handle_msg(*this, msg);
            }
        }
        break;
    case MAVLINK_MSG_ID_DEVICE_OP_READ:
        handle_device_op_read(msg);
        break;
    case MAVLINK_MSG_ID_DEVICE_OP_WRITE:
        handle_device_op_write(msg);
        break;
    case MAVLINK_MSG_ID_LED_CONTROL:
    case MAVLINK_MSG_ID_PLAY_TUNE:
        handle_notify_message(msg);
        break;
    case MAVLINK_MSG_ID_SERIAL_CONTROL:
        handle_serial_control(msg);
        break;
    case MAVLINK_MSG_ID_DIGICAM_CONTROL:
    case MAVLINK_MSG_ID_GOPRO_HEARTBEAT:
    case MAVLINK_MSG_ID_CAMERA_INFORMATION:
        if (HK_Camera *camera = HK::camera()) {
            camera->handle_message(msg);
        }
        break;
    default:
        break;
    }
}

// One table for all links, since a sender learned on one channel must be known when a frame for it
// arrives on another.
MAVLink_routing GCS_MAVLINK::routing;

void GCS_MAVLINK::handle_notify_message(const mavlink_message_t &msg)
{
    HK_Notify *notify = HK_Notify::get_singleton();
    if (notify == nullptr) {
        return;
    }
    // Whatever is not LED_CONTROL is decoded as a tune below, so handle_message() may send only
    // these two ids here. A new id needs a branch of its own.
    if (msg.msgid == MAVLINK_MSG_ID_LED_CONTROL) {
        mavlink_led_control_t packet;
        mavlink_msg_led_control_decode(&msg, &packet);
        HK_LedControl led{};
        led.custom_len = packet.custom_len;
        // The length is that of the destination, so the message's array must be at least as long
        // as HK_LedControl's.
        memcpy(led.custom_bytes, packet.custom_bytes, sizeof(led.custom_bytes));
        notify->handle_led_control(led);
        return;
    }
    mavlink_play_tune_t packet;
    mavlink_msg_play_tune_decode(&msg, &packet);
    notify->handle_play_tune(packet.tune, packet.tune2);
}

void GCS_MAVLINK::handle_radio_status(const mavlink_message_t &msg)
{
    // RADIO and RADIO_STATUS share their layout.
    mavlink_radio_status_t packet;
    mavlink_msg_radio_status_decode(&msg, &packet);
    _last_txbuf_pct = packet.txbuf;
    // Stored next to the buffer level so that the age of the report can be told.
    _last_radio_status_ms = HK_HAL::millis();
    _stream_slowdown_ms = next_stream_slowdown_ms(_stream_slowdown_ms, packet.txbuf);
}

// Gives the extra delay that follows from a radio's free buffer percentage. Starting at 0 ms, a
// report of 10% gives 60 and one of 30% adds 20 more. Between 50% and 90% the value holds, which
// keeps it from swinging back and forth.
uint16_t GCS_MAVLINK::next_stream_slowdown_ms(uint16_t slowdown_ms, uint8_t txbuf_pct)
{
    // A radio whose buffer fills gets every interval stretched, quickly
    // while the stretch is small; a draining buffer shortens it again.
    constexpr uint16_t RAISE_LIMIT_MS = 2000;
    if (txbuf_pct < 20) {
        // The limit is tested before the step is added, so the value can pass it once: 1980
        // becomes 2040 and then stays.
        return slowdown_ms < RAISE_LIMIT_MS ? uint16_t(slowdown_ms + 60) : slowdown_ms;
    }
    if (txbuf_pct < 50) {
        return slowdown_ms < RAISE_LIMIT_MS ? uint16_t(slowdown_ms + 20) : slowdown_ms;
    }
    uint16_t decrease_ms = 0;
    if (txbuf_pct > 95) {
        // Above 95% free, a long delay shrinks by 40 a report and one of 200 ms or less by 20, so
        // the approach to full rate is gentler.
        decrease_ms = slowdown_ms > 200 ? 40 : 20;
    } else if (txbuf_pct > 90) {
        decrease_ms = 20;
    }
    // The comparison stops the unsigned value at 0: 10 ms less 20 gives 0 and does not wrap.
    return slowdown_ms > decrease_ms ? uint16_t(slowdown_ms - decrease_ms) : 0;
}

// ---- commands

bool GCS_MAVLINK::command_long_stores_location(uint16_t command)
{
    // For these commands parameters 5 and 6 are latitude and longitude in degrees, which the
    // integer form carries multiplied by 1e7. A location command missing here would have its
    // degrees cut to whole numbers.
    switch (command) {
    case MAV_CMD_DO_SET_HOME:
    case MAV_CMD_DO_REPOSITION:
    case MAV_CMD_DO_SET_ROI_LOCATION:
    case MAV_CMD_DO_SET_ROI:
    case MAV_CMD_EXTERNAL_POSITION_ESTIMATE:
        return true;
    default:
        return false;
    }
}

// COMMAND_LONG has no frame field, so the altitude's reference must follow from the command. On
// false the caller's frame is left unchanged, which handle_command_long() uses to keep its
// default.
bool GCS_MAVLINK::mav_frame_for_command_long(uint8_t &frame, uint16_t command) const
{
    switch (command) {
    case MAV_CMD_FIXED_MAG_CAL_YAW:
    case MAV_CMD_DO_SET_ROI:
    case MAV_CMD_DO_SET_ROI_LOCATION:
        frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
        return true;
    case MAV_CMD_DO_SET_HOME:
        frame = MAV_FRAME_GLOBAL;
        return true;
    default:
        return false;
    }
}

// Builds the integer form so that one set of handlers serves both messages. Parameters 1 to 4 and
// the altitude in parameter 7 pass unchanged; 5 and 6 become integers.
void GCS_MAVLINK::convert_COMMAND_LONG_to_COMMAND_INT(const mavlink_command_long_t &in,
                                                      mavlink_command_int_t &out, uint8_t frame)
{
    memset(&out, 0, sizeof(out));
    out.target_system = in.target_system;
    out.target_component = in.target_component;
    out.frame = frame;
    out.command = in.command;
    out.param1 = in.param1;
    out.param2 = in.param2;
    out.param3 = in.param3;
    out.param4 = in.param4;
    const bool location = command_long_stores_location(in.command);
    // Truncated toward zero; NaN becomes 0. Values beyond the 32-bit range
    // are clamped rather than left undefined.
    auto to_int = [location](float v) -> int32_t {
        if (std::isnan(v)) {
            return 0;
        }
        // Worked in double because a float has too few digits for the product. For a location 47.5
        // becomes 475000000; for another command 12.7 becomes 12. A location value of 300 gives
        // 3e9 and is clamped to INT32_MAX.
        const double d = location ? double(v) * 1e7 : double(v);
        if (d >= 2147483647.0) {
            return INT32_MAX;
        }
        if (d <= -2147483648.0) {
            return INT32_MIN;
        }
        return int32_t(d);
    };
    out.x = to_int(in.param5);
    out.y = to_int(in.param6);
    out.z = in.param7;
}

MAV_RESULT GCS_MAVLINK::try_command_long_as_command_int(const mavlink_command_long_t &packet,
                                                        const mavlink_message_t &msg)
{
    uint8_t frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
    // A location whose frame is unknown is refused, because guessing could misread the altitude.
    // DO_REPOSITION and EXTERNAL_POSITION_ESTIMATE are therefore accepted only as COMMAND_INT.
    if (command_long_stores_location(packet.command) &&
        !mav_frame_for_command_long(frame, packet.command)) {
        return MAV_RESULT_UNSUPPORTED;
    }
    mavlink_command_int_t command_int;
    convert_COMMAND_LONG_to_COMMAND_INT(packet, command_int, frame);
    return handle_command_int_packet(command_int, msg);
}

void GCS_MAVLINK::handle_command_int(const mavlink_message_t &msg)
{
    mavlink_command_int_t packet;
    mavlink_msg_command_int_decode(&msg, &packet);
    if (hal.util != nullptr) {
        // Names the command while it runs and is cleared after the acknowledgement, so a command
        // that does not return stays on record.
        hal.util->persistent_data.last_mavlink_cmd = packet.command;
    }
    const MAV_RESULT result = handle_command_int_packet(packet, msg);
    send_command_ack(packet, msg, result, false);
    if (hal.util != nullptr) {
        hal.util->persistent_data.last_mavlink_cmd = 0;
    }
}

void GCS_MAVLINK::handle_command_long(const mavlink_message_t &msg)
{
    mavlink_command_long_t packet;
    mavlink_msg_command_long_decode(&msg, &packet);
    if (hal.util != nullptr) {
        hal.util->persistent_data.last_mavlink_cmd = packet.command;
    }
    const MAV_RESULT result = try_command_long_as_command_int(packet, msg);
    // The log shows the command as the handlers saw it, frame included.
    uint8_t frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
    if (command_long_stores_location(packet.command)) {
        (void)mav_frame_for_command_long(frame, packet.command);
    }
    mavlink_command_int_t as_int;
    // Converted a second time because the first result is local to
    // try_command_long_as_command_int(). A command refused for its unknown frame is logged with
    // the relative-altitude default.
    convert_COMMAND_LONG_to_COMMAND_INT(packet, as_int, frame);
    send_command_ack(as_int, msg, result, true);
    if (hal.util != nullptr) {
        hal.util->persistent_data.last_mavlink_cmd = 0;
    }
}

// The acknowledgement is addressed to the command's sender. The log entry is written whether or
// not the send succeeded, as its result is ignored.
void GCS_MAVLINK::send_command_ack(const mavlink_command_int_t &packet,
                                   const mavlink_message_t &msg, MAV_RESULT result, bool was_long)
{
    (void)mavlink_msg_command_ack_send(_chan, packet.command, result, 0, 0, msg.sysid, msg.compid);
    if (HK_Logger *logger = HK::logger()) {
        logger->Write_Command(packet, msg.sysid, msg.compid, result, was_long);
    }
}

// ---- timesync

uint64_t GCS_MAVLINK::timesync_timestamp_ns() const
{
    // The microsecond count times 1000 leaves the last three digits free for the system id: 5 s on
    // system 7 gives 5000000007. Stamps taken by two vehicles at the same moment therefore differ,
    // and neither takes the other's answer for its own.
    return HK_HAL::micros64() * 1000ULL + mavlink_system.sysid;
}

void GCS_MAVLINK::send_timesync()
{
    // Kept before sending because handle_timesync() recognises the answer by this exact value. A
    // new request replaces it, so a late answer to the one before is ignored.
    _timesync_request_timestamp_ns = timesync_timestamp_ns();
    (void)mavlink_msg_timesync_send(_chan, 0, int64_t(_timesync_request_timestamp_ns), 0, 0);
}

// Plays both roles: a message with tc1 of 0 is a request and is answered with the receive time,
// while any other is an answer and is used only to log the round trip.
void GCS_MAVLINK::handle_timesync(const mavlink_message_t &msg)
{
    mavlink_timesync_t tsync;
    mavlink_msg_timesync_decode(&msg, &tsync);
    const uint16_t frame_len = uint16_t(packet_overhead() + TIMESYNC_ROOM);
    // The port can estimate when a frame of this length came in, which leaves out the time it
    // waited to be read. A result of 0 means there is no estimate, and the present time is used.
    uint64_t rx_us = _port.receive_time_constraint_us(frame_len);
    if (rx_us == 0) {
        rx_us = HK_HAL::micros64();
    }
    const uint64_t rx_ns = rx_us * 1000ULL;
    if (tsync.tc1 == 0) {
        if (txspace() < frame_len) {
            out_of_space_to_send();
            return;
        }
        (void)mavlink_msg_timesync_send(_chan, int64_t(rx_ns), tsync.ts1, msg.sysid, msg.compid);
        return;
    }
    if (uint64_t(tsync.ts1) == _timesync_request_timestamp_ns) {
        HK_Logger *logger = HK::logger();
        if (logger != nullptr) {
            // The system id inside the stamp is subtracted as well, so the figure can read 1 us
            // low: received at 5000020000 ns, a stamp of 5000000007 gives 19993 ns, logged as 19.
            const uint64_t rtt_us = (rx_ns - uint64_t(tsync.ts1)) / 1000ULL;
            logger->Write("TSYN", "TimeUS,SysID,RTT", "s-s", "F-F", "QBQ", HK_HAL::micros64(),
                          msg.sysid, rtt_us);
        }
    }
}

// ---- link state

uint16_t GCS_MAVLINK::txspace() const
{
    if (_locked) {
        return 0;
    }
    const uint32_t space = _port.txspace();
    // Capped before narrowing to 16 bits; a free space of 65536 would otherwise turn into 0.
    return uint16_t(space < GCS::TXSPACE_CAP ? space : GCS::TXSPACE_CAP);
}

uint8_t GCS_MAVLINK::packet_overhead() const
{
    return packet_overhead_chan(_chan);
}

// Bytes a frame needs besides its payload. With framing (12), signature (13) and the parameter
// reserve (100) the sum is 125, which still fits the 8-bit result.
uint8_t GCS_MAVLINK::packet_overhead_chan(mavlink_channel_t chan)
{
    const mavlink_status_t *status = mavlink_get_channel_status(chan);
    uint8_t overhead = MAVLINK_NUM_NON_PAYLOAD_BYTES;
    if (status != nullptr && status->signing != nullptr) {
        overhead += MAVLINK_SIGNATURE_BLOCK_LEN;
    }
    // The start time is shared by all links, and 0 means no reserve. For 2 s every room check asks
    // for 100 bytes more, so other senders hold back; after that the time is cleared here, by
    // whichever check comes first.
    if (_reserve_param_space_start_ms != 0) {
        if (HK_HAL::millis() - _reserve_param_space_start_ms < 2000) {
            overhead += 100;
        } else {
            _reserve_param_space_start_ms = 0;
        }
    }
    return overhead;
}

// For senders that check room themselves. A false return has already been counted as out of space,
// so the caller should not count it again.
bool GCS_MAVLINK::check_payload_size(uint16_t max_payload_len)
{
    if (txspace() < unsigned(packet_overhead()) + max_payload_len) {
        out_of_space_to_send();
        return false;
    }
    return true;
}

bool GCS_MAVLINK::is_private() const
{
    return (mavlink_private & (1U << _chan)) != 0;
}

bool GCS_MAVLINK::sending_mavlink1() const
{
    const mavlink_status_t *status = mavlink_get_channel_status(_chan);
    return (status->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) != 0;
}

uint64_t GCS_MAVLINK::capabilities() const
{
    uint64_t caps =
        MAV_PROTOCOL_CAPABILITY_PARAM_FLOAT | MAV_PROTOCOL_CAPABILITY_COMPASS_CALIBRATION;
    if (_protocol == HK_SerialManager::SerialProtocol_MAVLink2 ||
        _protocol == HK_SerialManager::SerialProtocol_MAVLinkHL) {
        caps |= MAV_PROTOCOL_CAPABILITY_MAVLINK2;
    }
    const HK_BoardConfig *board = HK::boardConfig();
    // Without a board configuration the option cannot be read, and file transfer is then not
    // announced.
    if (board != nullptr && (uint32_t(board->_options.get()) & BOARD_OPTION_DISABLE_FTP) == 0) {
        caps |= MAV_PROTOCOL_CAPABILITY_FTP;
    }
    // A list's bit only where the list exists.
    if (const GCS *front = gcs_ptr()) {
        if (front->mission_store() != nullptr) {
            caps |= MAV_PROTOCOL_CAPABILITY_MISSION_INT;
        }
        if (front->fence_store() != nullptr) {
            caps |= MAV_PROTOCOL_CAPABILITY_MISSION_FENCE;
        }
        if (front->rally_store() != nullptr) {
            caps |= MAV_PROTOCOL_CAPABILITY_MISSION_RALLY;
        }
    }
    return caps;
}

void GCS_MAVLINK::send_banner()
{
    // The text goes through "%s" so that a percent sign in it is not taken for a format. The IMU
    // lines below do the same.
    send_text(MAV_SEVERITY_INFO, "%s", HK_FWVersion::fwver.fw_string);
    // Each IMU driver's own line, such as its fast-sampling rate.
    HK_InertialSensor *ins = HK_InertialSensor::get_singleton();
    if (ins != nullptr) {
        for (uint8_t i = 0; i < HK_InertialSensor::MAX_BACKENDS; i++) {
            char banner[BANNER_LEN] = {};
            // Every possible back end is asked; those that return false add no line.
            if (ins->get_output_banner(i, banner, sizeof(banner))) {
                send_text(MAV_SEVERITY_INFO, "%s", banner);
            }
        }
    }
}

void GCS_MAVLINK::send_text(uint8_t severity, const char *fmt, ...) const
{
    GCS *front = gcs_ptr();
    if (front == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    // The mask has just this link's bit, so the text is queued for this channel and not for the
    // others.
    front->send_textv(severity, fmt, ap, uint8_t(1U << _chan));
    va_end(ap);
}

void GCS_MAVLINK::service_statustext()
{
    GCS *front = gcs_ptr();
    if (front == nullptr) {
        return;
    }
    uint8_t i = 0;
    // The index moves on only when the call returns true. False has to mean that the entry has
    // left the queue and the next one now stands at i; otherwise the loop would try the same entry
    // without end.
    while (i < front->statustext_count()) {
        // Checked again for every text, since each one sent uses up room. The rest stay queued for
        // a later call.
        if (txspace() < unsigned(packet_overhead()) + GCS::STATUSTEXT_ROOM) {
            return;
        }
        // The send takes the channel's lock through the glue.
        if (front->statustext_send_entry(_chan, i)) {
            i++;
        }
    }
}

// ---- scheduler

void GCS_MAVLINK::send_message(hk_message id)
{
    // Ids from MSG_LAST on have no bit in the set. Asking for a message that is already waiting
    // changes nothing, so it is sent once.
    if (id >= MSG_LAST) {
        return;
    }
    if (id == MSG_HEARTBEAT) {
        const uint8_t bit = uint8_t(1U << _chan);
        // A heartbeat requested while a stream bucket is being sent marks the channel as
        // streaming; one requested at another time clears the mark.
        if (_sending_bucket_id != NO_BUCKET) {
            chan_is_streaming |= bit;
        } else {
            chan_is_streaming &= uint8_t(~bit);
        }
    }
    _pending.set(id);
}

// Holds telemetry back after start-up, for instance while a radio's bootloader could mistake it
// for commands. Channel 0 is exempt while USB is connected.
bool GCS_MAVLINK::telemetry_delayed() const
{
    // The shift divides by 1024 and not by 1000, so these seconds are slightly long: a delay of 10
    // ends at 11 * 1024 = 11264 ms.
    const uint32_t tnow_s = HK_HAL::millis() >> 10;
    if (tnow_s > telem_delay()) {
        return false;
    }
    if (_chan == MAVLINK_COMM_0 && hal.gpio != nullptr && hal.gpio->usb_connected()) {
        return false;
    }
    return true;
}

bool GCS_MAVLINK::do_try_send_message(hk_message id)
{
    // Inside a delay callback other code is in the middle of its work, so only three messages are
    // let through. The others return true and are dropped; false would leave them blocking the
    // queue.
    const bool in_delay_callback = hal.scheduler != nullptr && hal.scheduler->in_delay_callback();
    if (in_delay_callback && id != MSG_HEARTBEAT && id != MSG_NEXT_PARAM &&
        id != MSG_AUTOPILOT_VERSION) {
        return true;
    }
    if (telemetry_delayed()) {
        // False keeps the message waiting, so it goes out once the delay is over.
        return false;
    }
    return try_send_message(id);
}

// Returns false when the message should be tried again, usually for lack of room, and true when it
// is done with. True does not prove that a frame was sent: a message with nothing to report also
// counts as done.
bool GCS_MAVLINK::try_send_message(hk_message id)
{
    switch (id) {
    case MSG_HEARTBEAT:
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_HEARTBEAT_LEN) {
            return false;
        }
        send_heartbeat();
        save_signing_timestamp(false);
        return true;
    case MSG_NEXT_PARAM:
        if (txspace() < unsigned(packet_overhead()) + PARAM_VALUE_ROOM) {
            return false;
        }
        queued_param_send();
        return true;
    case MSG_SYS_STATUS: {
        const GCS *front = gcs_ptr();
        if (front != nullptr && !front->vehicle_initialised()) {
            // Counted as done although nothing is sent, because waiting for the vehicle here would
            // hold up the messages behind it.
            return true;
        }
        // The minimum length leaves out the extension fields at the end of the message.
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_SYS_STATUS_MIN_LEN) {
            return false;
        }
        send_sys_status();
        return true;
    }
    case MSG_SYSTEM_TIME:
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_SYSTEM_TIME_LEN) {
            return false;
        }
        send_system_time();
        return true;
    case MSG_MEMINFO:
        // The payload is two 16-bit values and one 32-bit value, 8 bytes.
        if (txspace() < unsigned(packet_overhead()) + 8U) {
            return false;
        }
        send_meminfo();
        return true;
    case MSG_HOME:
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_HOME_POSITION_LEN) {
            return false;
        }
        send_home_position();
        return true;
    case MSG_ORIGIN:
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN_LEN) {
            return false;
        }
        send_gps_global_origin();
        return true;
    case MSG_AUTOPILOT_VERSION:
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_AUTOPILOT_VERSION_LEN) {
            return false;
        }
        send_autopilot_version();
        return true;
    case MSG_BATTERY_STATUS:
        return send_battery_status();
    case MSG_MAG_CAL_PROGRESS:
        return send_mag_cal_progress();
    case MSG_MAG_CAL_REPORT:
        return send_mag_cal_report();
    case MSG_ATTITUDE:
    case MSG_ATTITUDE_QUATERNION:
    case MSG_LOCATION:
    case MSG_VFR_HUD:
    case MSG_LOCAL_POSITION:
    case MSG_GPS_RAW:
    case MSG_GPS2_RAW:
    case MSG_GPS_RTK:
    case MSG_GPS2_RTK:
    case MSG_AHRS:
    case MSG_AHRS2:
    case MSG_EKF_STATUS_REPORT:
    case MSG_DISTANCE_SENSOR:
    case MSG_RANGEFINDER:
    case MSG_BATTERY2:
    case MSG_WATER_DEPTH:
        return try_send_nav_message(id);
    case MSG_NEXT_MISSION_REQUEST_WAYPOINTS:
        return gcs().try_send_queued_message_for_type(MAV_MISSION_TYPE_MISSION);
    case MSG_NEXT_MISSION_REQUEST_RALLY:
        return gcs().try_send_queued_message_for_type(MAV_MISSION_TYPE_RALLY);
    case MSG_NEXT_MISSION_REQUEST_FENCE:
        return gcs().try_send_queued_message_for_type(MAV_MISSION_TYPE_FENCE);
    case MSG_CURRENT_WAYPOINT:
        return send_mission_current();
    case MSG_MISSION_ITEM_REACHED:
        return send_mission_item_reached();
    case MSG_CAMERA_FEEDBACK:
    case MSG_CAMERA_INFORMATION:
    case MSG_CAMERA_SETTINGS:
    case MSG_CAMERA_CAPTURE_STATUS:
        return try_send_camera_message(id);
    default:
        // Ids without a case above end up here, and the sensor sender treats those it does not
        // know as done. An id forgotten in both places is thus dropped without a sign.
        return try_send_sensor_message(id);
    }
}

bool GCS_MAVLINK::try_send_sensor_message(hk_message id)
{
    // Room each sensor message needs (its payload), bytes.
    struct Sender {
        hk_message id;
        uint8_t room;
    };
    static const Sender SENDERS[] = {
        {MSG_POWER_STATUS, MAVLINK_MSG_ID_POWER_STATUS_LEN},
        {MSG_SERVO_OUTPUT_RAW, MAVLINK_MSG_ID_SERVO_OUTPUT_RAW_MIN_LEN},
        {MSG_RC_CHANNELS, MAVLINK_MSG_ID_RC_CHANNELS_LEN},
        {MSG_RC_CHANNELS_RAW, MAVLINK_MSG_ID_RC_CHANNELS_RAW_LEN},
        {MSG_RAW_IMU, MAVLINK_MSG_ID_RAW_IMU_MIN_LEN},
        {MSG_SCALED_IMU, MAVLINK_MSG_ID_SCALED_IMU_MIN_LEN},
        {MSG_SCALED_IMU2, MAVLINK_MSG_ID_SCALED_IMU_MIN_LEN},
        {MSG_SCALED_IMU3, MAVLINK_MSG_ID_SCALED_IMU_MIN_LEN},
        {MSG_SCALED_PRESSURE, MAVLINK_MSG_ID_SCALED_PRESSURE_MIN_LEN},
        {MSG_SCALED_PRESSURE2, MAVLINK_MSG_ID_SCALED_PRESSURE_MIN_LEN},
        {MSG_SCALED_PRESSURE3, MAVLINK_MSG_ID_SCALED_PRESSURE_MIN_LEN},
        {MSG_VIBRATION, MAVLINK_MSG_ID_VIBRATION_LEN},
        {MSG_RPM, MAVLINK_MSG_ID_RPM_LEN},
    };
    // An id missing from the table passes without a room check, so a new case in the switch below
    // needs a row here too.
    for (const Sender &s : SENDERS) {
        if (s.id == id && txspace() < unsigned(packet_overhead()) + s.room) {
            return false;
        }
    }
    const GCS *front = gcs_ptr();
    switch (id) {
    case MSG_POWER_STATUS:
        // Before the vehicle is initialised the message is skipped, yet counted as sent. Without a
        // front end to ask, it is sent.
        if (front == nullptr || front->vehicle_initialised()) {
            send_power_status();
        }
        return true;
    case MSG_SERVO_OUTPUT_RAW:
        send_servo_output_raw();
        return true;
    case MSG_RC_CHANNELS:
        send_rc_channels();
        return true;
    case MSG_RC_CHANNELS_RAW:
        send_rc_channels_raw();
        return true;
    case MSG_RAW_IMU:
        send_raw_imu();
        return true;
    case MSG_SCALED_IMU:
    case MSG_SCALED_IMU2:
    case MSG_SCALED_IMU3:
        // The instance is the distance from the first id, 0 to 2, so these three ids must stay
        // consecutive in the enumeration. The same holds for the pressure ids below.
        send_scaled_imu(uint8_t(id - MSG_SCALED_IMU));
        return true;
    case MSG_SCALED_PRESSURE:
    case MSG_SCALED_PRESSURE2:
    case MSG_SCALED_PRESSURE3:
        send_scaled_pressure(uint8_t(id - MSG_SCALED_PRESSURE));
        return true;
    case MSG_VIBRATION:
        send_vibration();
        return true;
    case MSG_RPM:
        send_rpm();
        return true;
    default:
        // No sender here (or its front end is not built): counted as sent.
        return true;
    }
}

void GCS_MAVLINK::send_sys_status()
{
    GCS *front = gcs_ptr();
    mavlink_sys_status_t m = {};
    if (front != nullptr) {
        front->get_sensor_status_flags(m.onboard_control_sensors_present,
                                       m.onboard_control_sensors_enabled,
                                       m.onboard_control_sensors_health);
    }
    const HK_Scheduler *sched = HK::scheduler();
    // The load goes out in thousandths: 0.35 becomes 350.
    m.load = sched != nullptr ? uint16_t(sched->load_average() * 1000.0f) : 0;
    fill_sys_status_battery(m);
    const uint32_t errors = HK::internalerror().errors();
    // The 32 error bits are split over two 16-bit fields: 0x00020001 gives 1 in the first and 2 in
    // the second. The fourth field carries how often errors were raised, cut to 16 bits.
    m.errors_count1 = uint16_t(errors & 0xFFFF);
    m.errors_count2 = uint16_t(errors >> 16);
    m.errors_count4 = uint16_t(HK::internalerror().count());
    (void)mavlink_msg_sys_status_send_struct(_chan, &m);
}

void GCS_MAVLINK::send_system_time() const
{
    uint64_t utc_us = 0;
    const HK_RTC *rtc = HK::rtc();
    if (rtc == nullptr || !rtc->get_utc_usec(utc_us)) {
        // Without a known UTC the field is sent as 0, and the message still goes out because its
        // time since boot is useful by itself.
        utc_us = 0;
    }
    (void)mavlink_msg_system_time_send(_chan, utc_us, HK_HAL::millis());
}

void GCS_MAVLINK::send_meminfo() const
{
    const uint32_t free_bytes = hal.util != nullptr ? hal.util->available_memory() : 0;
    (void)mavlink_msg_meminfo_send(_chan, 0, uint16_t(free_bytes > 65535 ? 65535 : free_bytes),
                                   free_bytes);
}

void GCS_MAVLINK::send_autopilot_version() const
{
    const HK_FWVersion &v = HK_FWVersion::fwver;
    mavlink_autopilot_version_t m = {};
    m.capabilities = capabilities();
    // One byte per part, highest first: version 4.5.1 with type 255 becomes 0x040501FF.
    m.flight_sw_version =
        uint32_t(v.major) << 24 | uint32_t(v.minor) << 16 | uint32_t(v.patch) << 8 | v.fw_type;
    m.middleware_sw_version = 0;
    m.os_sw_version = v.os_sw_version;
    m.board_version = uint32_t(v.board_type) << 16;
    // The first eight characters of each revision text.
    for (size_t i = 0; v.fw_hash_str != nullptr && i < sizeof(m.flight_custom_version) &&
                       v.fw_hash_str[i] != '\0';
         i++) {
        m.flight_custom_version[i] = uint8_t(v.fw_hash_str[i]);
    }
    for (size_t i = 0;
         v.os_hash_str != nullptr && i < sizeof(m.os_custom_version) && v.os_hash_str[i] != '\0';
         i++) {
        m.os_custom_version[i] = uint8_t(v.os_hash_str[i]);
    }
    (void)mavlink_msg_autopilot_version_send_struct(_chan, &m);
}

// Sends nothing while no home is set. try_send_message() still reports the message as done, so a
// request made too early is not repeated from here.
void GCS_MAVLINK::send_home_position() const
{
    Location home;
    if (!get_home_location(home)) {
        return;
    }
    mavlink_home_position_t m = {};
    m.latitude = home.lat;
    m.longitude = home.lng;
    m.altitude = home.alt * 10; // cm -> mm
    // Home relative to the origin, m; unknown without an origin.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN marks the position as unknown; zeros would claim that home lies exactly on the origin.
    m.x = nan;
    m.y = nan;
    m.z = nan;
    Location origin;
    if (get_origin_location(origin)) {
        const Vector2<float> ne_m = origin.get_distance_NE(home);
        m.x = ne_m.x;
        m.y = ne_m.y;
        // The axis points down and altitudes are in cm: a home at 1500 with the origin at 1000
        // gives -5 m.
        m.z = -float(home.alt - origin.alt) * 0.01f;
    }
    // No approach attitude is known.
    m.q[0] = nan;
    m.q[1] = nan;
    m.q[2] = nan;
    m.q[3] = nan;
    m.time_usec = HK_HAL::micros64();
    (void)mavlink_msg_home_position_send_struct(_chan, &m);
}

void GCS_MAVLINK::send_gps_global_origin() const
{
    Location origin;
    if (!get_origin_location(origin)) {
        return;
    }
    (void)mavlink_msg_gps_global_origin_send(_chan, origin.lat, origin.lng, origin.alt * 10,
                                             HK_HAL::micros64());
}

void GCS_MAVLINK::send_heartbeat() const
{
    const GCS *front = gcs_ptr();
    if (front == nullptr) {
        return;
    }
    uint8_t system_status = vehicle_system_status();
    // Recorded internal errors raise the state to critical, but only from ACTIVE or below, so a
    // more serious state from the vehicle is not toned down.
    if (system_status <= MAV_STATE_ACTIVE && hal.util != nullptr &&
        hal.util->persistent_data.internal_errors != 0) {
        system_status = MAV_STATE_CRITICAL;
    }
    (void)mavlink_msg_heartbeat_send(_chan, front->frame_type(), HEARTBEAT_AUTOPILOT, base_mode(),
                                     front->custom_mode(), system_status);
}

// Picks the slot that is due soonest and remembers it, so the search is not repeated on every
// call. Whoever changes an interval or a send time must set _next_deferred_index to -1, or the old
// choice stays.
int8_t GCS_MAVLINK::deferred_message_to_send_index(uint16_t now16_ms)
{
    if (_next_deferred_index == -1) {
        uint16_t best_due = UINT16_MAX;
        for (uint8_t i = 0; i < NUM_DEFERRED; i++) {
            const deferred_message_t &d = _deferred[i];
            // An interval of 0 switches a slot off.
            if (d.interval_ms == 0) {
                continue;
            }
            // 16-bit subtraction stays right across the wrap: sent at 65000 and now 464 gives 1000
            // ms. Intervals and waiting times must therefore stay below 65536 ms.
            const uint16_t since = uint16_t(now16_ms - d.last_sent_ms);
            const uint16_t due = since > d.interval_ms ? 0 : uint16_t(d.interval_ms - since);
            // The first active slot is taken as a start, and a later one replaces it only when
            // strictly sooner, so of two equally due slots the lower index goes first.
            if (_next_deferred_index == -1 || due < best_due) {
                best_due = due;
                _next_deferred_index = int8_t(i);
            }
        }
    }
    if (_next_deferred_index == -1) {
        return -1;
    }
    const deferred_message_t &d = _deferred[_next_deferred_index];
    // The chosen slot is kept even when its time has not come; the next call tests only this one.
    if (uint16_t(now16_ms - d.last_sent_ms) < d.interval_ms) {
        return -1;
    }
    return _next_deferred_index;
}

// Keeps the interval between 1 and 1000 ms, with 0 replaced by 100 because 0 would switch the slot
// off. The slot is addressed by its position, so the order of _deferred matters here.
void GCS_MAVLINK::set_param_interval(uint16_t interval_ms)
{
    if (interval_ms == 0) {
        interval_ms = 100;
    }
    if (interval_ms > 1000) {
        interval_ms = 1000;
    }
    _deferred[1].interval_ms = interval_ms;
    // The new interval counts from now, so the change does not make the message due at once.
    _deferred[1].last_sent_ms = HK_HAL::millis16();
    _next_deferred_index = -1;
}

// Three sources in falling priority: deferred slots, then single requests, then stream buckets.
// After each send the loop starts again at the top, so a slot that has come due goes ahead of
// waiting streams.
void GCS_MAVLINK::update_send()
{
    GCS_MAVLINK_InProgress::check_tasks();
    // Done at the first cycle and not in init(), and once only.
    if (!_intervals_initialised) {
        _intervals_initialised = true;
        initialise_message_intervals_from_streamrates();
    }
    GCS *front = gcs_ptr();
    const uint32_t start_ms = HK_HAL::millis();
    // Bounded by the link's own share and by the front end's budget for all links. The time is
    // checked between messages, so one that has begun is finished.
    while (HK_HAL::millis() - start_ms <= SEND_CYCLE_MAX_MS &&
           (front == nullptr || !front->out_of_time())) {
        const uint16_t now16 = HK_HAL::millis16();
        const int8_t slot = deferred_message_to_send_index(now16);
        if (slot != -1) {
            deferred_message_t &d = _deferred[slot];
            if (!do_try_send_message(d.id)) {
                // The slot stays chosen and goes first in the next cycle. Passing to smaller
                // messages instead could use up the room again and again and starve it.
                break;
            }
            // Catch up one interval at a time unless more than one late.
            if (uint16_t(now16 - d.last_sent_ms) > 2U * d.interval_ms) {
                d.last_sent_ms = now16;
            } else {
                d.last_sent_ms = uint16_t(d.last_sent_ms + d.interval_ms);
            }
            _next_deferred_index = -1;
            continue;
        }
        const int16_t id = _pending.first_set();
        if (id != -1) {
            if (!do_try_send_message(hk_message(id))) {
                break;
            }
            // Cleared only after success, so a message without room keeps its request.
            _pending.clear(uint8_t(id));
            continue;
        }
        const int16_t bucket_id = next_deferred_bucket_message_to_send(now16);
        if (bucket_id == -1 || !do_try_send_message(hk_message(bucket_id))) {
            break;
        }
        bucket_message_sent(uint8_t(bucket_id), now16);
    }
    const mavlink_status_t *status = mavlink_get_channel_status(_chan);
    // The 8-bit difference counts frames across the sequence number's wrap: from 250 to 4 gives
    // 10. It includes frames sent outside this method and is right while fewer than 256 go out
    // between two calls.
    _send_packet_count =
        uint16_t(_send_packet_count + uint8_t(status->current_tx_seq - _last_tx_seq));
    _last_tx_seq = status->current_tx_seq;
}
