// GCS_MAVLINK's parameter protocol: list downloads streamed by the link's
// scheduler within a share of the port's bandwidth, single reads looked up
// on the io thread and answered from a queue, and writes with their denial
// for read-only and internal parameters. The parameter system (HK_Param)
// announces every saved value on all links through GCS::send_parameter_value.
#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "gcs/GCS.hpp"
#include "gcs/GCS_MAVLINK.hpp"
#include "gcs/GCS_ParamWrite.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"

#include <cmath>
#include <cstring>

// These four are static, so all links share them. Requests pass from the links to the io thread
// and replies come back the other way; each entry carries its channel so that the answer finds the
// link that asked.
ObjectBuffer<GCS_MAVLINK::pending_param_request> GCS_MAVLINK::_param_requests(PARAM_REQUEST_QUEUE);
ObjectBuffer<GCS_MAVLINK::pending_param_reply> GCS_MAVLINK::_param_replies(PARAM_REPLY_QUEUE);
bool GCS_MAVLINK::_param_timer_registered = false;
uint32_t GCS_MAVLINK::_reserve_param_space_start_ms = 0;

namespace {
// A list download uses about 30 % of the port: bytes/s x ms / 3333.
constexpr uint32_t PARAM_BANDWIDTH_DIVISOR = 3333;
// Longest time one cycle spends sending a download, us.
constexpr uint32_t PARAM_SEND_MAX_US = 1000;

// The io thread's lookup as a scheduler callback.
struct ParamIoTimer {
    void run() { GCS_MAVLINK::param_io_timer(); }
};
// The scheduler's callback keeps a pointer to this object, so it needs static lifetime.
ParamIoTimer param_io_timer_object;

// Integer division: 50 Hz gives 20 ms and 3 Hz gives 333 ms. Rates of zero or below give 0, and so
// do rates above 1000 Hz.
uint16_t interval_for_rate_ms(int16_t rate_hz)
{
    if (rate_hz <= 0) {
        return 0;
    }
    return uint16_t(1000 / rate_hz);
}
} // namespace

// The value itself travels as a float; this type tells the ground station how it is stored. Types
// other than the three integers are reported as REAL32.
uint8_t GCS_MAVLINK::mav_param_type(hk_var_type t)
{
    switch (t) {
    case HK_PARAM_INT8:
        return MAV_PARAM_TYPE_INT8;
    case HK_PARAM_INT16:
        return MAV_PARAM_TYPE_INT16;
    case HK_PARAM_INT32:
        return MAV_PARAM_TYPE_INT32;
    default:
        return MAV_PARAM_TYPE_REAL32;
    }
}

// A connected USB port on the first channel counts as flow controlled even if the UART does not
// say so. The answer lifts the per-cycle cap on downloads in queued_param_send().
bool GCS_MAVLINK::have_flow_control() const
{
    if (_port.get_flow_control() == HK_HAL::UARTDriver::FLOW_CONTROL_ENABLE) {
        return true;
    }
    return _chan == MAVLINK_COMM_0 && hal.gpio != nullptr && hal.gpio->usb_connected();
}

void GCS_MAVLINK::handle_common_param_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_PARAM_REQUEST_LIST:
        handle_param_request_list(msg);
        break;
    case MAVLINK_MSG_ID_PARAM_SET:
        handle_param_set(msg);
        break;
    case MAVLINK_MSG_ID_PARAM_REQUEST_READ:
        handle_param_request_read(msg);
        break;
    default:
        break;
    }
}

// Only sets up the cursor; queued_param_send() does the sending. A request during a running
// download starts it again from index 0. The count is taken once here, so every frame of the
// download carries the same total.
void GCS_MAVLINK::handle_param_request_list(const mavlink_message_t &msg)
{
    (void)msg;
    if (!params_ready()) {
        return;
    }
    send_banner();
    _queued_parameter = HK_Param::first(&_queued_parameter_token, &_queued_parameter_type);
    // The first entry may be a type above FLOAT, which cannot be sent as one value, so the cursor
    // moves on to the first scalar.
    if (_queued_parameter != nullptr && _queued_parameter_type > HK_PARAM_FLOAT) {
        _queued_parameter =
            HK_Param::next_scalar(&_queued_parameter_token, &_queued_parameter_type);
    }
    _queued_parameter_index = 0;
    _queued_parameter_count = HK_Param::count_parameters();
    _queued_parameter_send_time_ms = HK_HAL::millis();
    set_param_interval(interval_for_rate_ms(
        _streamrates.streamRates[GCS_MAVLINK_Parameters::STREAM_PARAMS].get()));
}

void GCS_MAVLINK::handle_param_request_read(const mavlink_message_t &msg)
{
    // With the queue full the request is dropped unanswered, and the ground station has to ask
    // again.
    if (_param_requests.space() == 0) {
        return;
    }
    mavlink_param_request_read_t packet;
    mavlink_msg_param_request_read_decode(&msg, &packet);
    if (txspace() < unsigned(MAVLINK_NUM_NON_PAYLOAD_BYTES) + PARAM_VALUE_ROOM) {
        out_of_space_to_send();
        _reserve_param_space_start_ms = HK_HAL::millis();
        // Zero is the variable's initial value, so a clock reading of exactly 0 is stored as 1 to
        // stay distinct from it.
        if (_reserve_param_space_start_ms == 0) {
            _reserve_param_space_start_ms = 1;
        }
    }
    pending_param_request req = {};
    req.chan = uint8_t(_chan);
    req.param_index = packet.param_index;
    memcpy(req.param_name, packet.param_id, HK_Param::MAX_NAME_SIZE);
    req.param_name[HK_Param::MAX_NAME_SIZE] = '\0';
    (void)_param_requests.push(req);
    // The flag is shared by all links, so the lookup is registered once. It is set only when a
    // scheduler exists; without one, a later request tries again.
    if (!_param_timer_registered && hal.scheduler != nullptr) {
        _param_timer_registered = true;
        hal.scheduler->register_io_process(
            FUNCTOR_BIND(&param_io_timer_object, &ParamIoTimer::run, void));
    }
    // A single read can arrive when no list download has set the interval; one that is already set
    // is left alone.
    if (_deferred[1].interval_ms == 0) {
        set_param_interval(interval_for_rate_ms(
            _streamrates.streamRates[GCS_MAVLINK_Parameters::STREAM_PARAMS].get()));
    }
}

// Handles at most one request per call, which keeps the parameter search off the links' own
// thread. A name or index that is not found ends without a reply.
void GCS_MAVLINK::param_io_timer()
{
    // Tested before the pop, so a request is not taken off its queue while its reply would have
    // nowhere to go.
    if (_param_replies.space() == 0) {
        return;
    }
    pending_param_request req;
    if (!_param_requests.pop(req)) {
        return;
    }
    pending_param_reply reply = {};
    hk_var_type type = HK_PARAM_NONE;
    HK_Param *vp;
    // Index -1 means lookup by name. It is copied into the reply and becomes 65535 when cast to 16
    // bits for sending, the mark for a value without a list position.
    if (req.param_index == -1) {
        vp = HK_Param::find(req.param_name, &type);
        if (vp == nullptr) {
            return;
        }
        memcpy(reply.param_name, req.param_name, sizeof(reply.param_name));
    } else {
        HK_Param::ParamToken token = {};
        vp = HK_Param::find_by_index(uint16_t(req.param_index), &type, &token);
        if (vp == nullptr) {
            return;
        }
        vp->copy_name_token(token, reply.param_name, sizeof(reply.param_name), true);
    }
    reply.chan = req.chan;
    reply.value = vp->cast_to_float(type);
    reply.p_type = uint8_t(type);
    reply.param_index = req.param_index;
    reply.count = HK_Param::count_parameters();
    (void)_param_replies.push(reply);
}

// Sends queued replies first, then continues this link's download with what is left of the cycle's
// allowance. The reply queue is shared, so whichever link runs this may send on behalf of another.
void GCS_MAVLINK::queued_param_send()
{
    // Single-read replies first, on their own channels.
    uint8_t replies_sent = 0;
    GCS *front = gcs_ptr();
    pending_param_reply reply;
    while (replies_sent < PARAMS_PER_CYCLE_NO_FLOW && _param_replies.peek(reply)) {
        GCS_MAVLINK *link = nullptr;
        for (uint8_t i = 0; front != nullptr && i < front->num_gcs(); i++) {
            GCS_MAVLINK *c = front->chan(i);
            if (c != nullptr && c->get_chan() == reply.chan) {
                link = c;
            }
        }
        // A reply whose channel has no link is discarded; left at the head it would block all
        // those behind it.
        if (link == nullptr) {
            (void)_param_replies.pop();
            continue;
        }
        // The reply was only peeked at, so it keeps its place and is tried again next time.
        // Stopping here also holds back replies for other links.
        if (link->txspace() < unsigned(MAVLINK_NUM_NON_PAYLOAD_BYTES) + PARAM_VALUE_ROOM) {
            link->out_of_space_to_send();
            _reserve_param_space_start_ms = HK_HAL::millis() | 1U;
            break;
        }
        (void)mavlink_msg_param_value_send(link->get_chan(), reply.param_name, reply.value,
                                           mav_param_type(hk_var_type(reply.p_type)), reply.count,
                                           uint16_t(reply.param_index));
        // Restarting the clock charges the reply to that link's bandwidth share, so its download
        // soon after gets little or no room.
        link->_queued_parameter_send_time_ms = HK_HAL::millis();
        (void)_param_replies.pop();
        replies_sent++;
    }

    if (_queued_parameter == nullptr) {
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    const uint32_t frame_len = uint32_t(packet_overhead()) + PARAM_VALUE_ROOM;
    // The allowance grows with the time since the last send: 10000 bytes/s over 100 ms gives 300
    // bytes. It is raised to at least one frame so that slow ports still progress, then cut to the
    // free space, which can bring the count to zero.
    uint32_t bytes_allowed = _port.bw_in_bytes_per_second() *
                             (now_ms - _queued_parameter_send_time_ms) / PARAM_BANDWIDTH_DIVISOR;
    if (bytes_allowed < frame_len) {
        bytes_allowed = frame_len;
    }
    if (bytes_allowed > txspace()) {
        bytes_allowed = txspace();
    }
    uint32_t count = bytes_allowed / frame_len;
    if (!have_flow_control() && count > PARAMS_PER_CYCLE_NO_FLOW) {
        count = PARAMS_PER_CYCLE_NO_FLOW;
    }
    if (count <= replies_sent) {
        return;
    }
    count -= replies_sent;

    // A telemetry radio short of buffer pauses the download while its
    // reports keep coming; one that went silent does not hold it up.
    const bool radio_full = now_ms - _last_radio_status_ms < RADIO_REPORT_VALID_MS &&
                            _last_radio_status_ms != 0 && _last_txbuf_pct < RADIO_TXBUF_PAUSE_PCT;
    const uint32_t tstart_us = HK_HAL::micros();
    while (count-- > 0 && _queued_parameter != nullptr && !radio_full) {
        char name[HK_Param::MAX_NAME_SIZE + 1] = {};
        _queued_parameter->copy_name_token(_queued_parameter_token, name, sizeof(name), true);
        (void)mavlink_msg_param_value_send(_chan, name,
                                           _queued_parameter->cast_to_float(_queued_parameter_type),
                                           mav_param_type(_queued_parameter_type),
                                           _queued_parameter_count, _queued_parameter_index);
        _queued_parameter =
            HK_Param::next_scalar(&_queued_parameter_token, &_queued_parameter_type);
        _queued_parameter_index++;
        // Checked after each frame, so a cycle that gets this far sends at least one before time
        // stops it.
        if (HK_HAL::micros() - tstart_us > PARAM_SEND_MAX_US) {
            break;
        }
    }
    // Also reached while the radio is full, so no allowance builds up during the pause to burst
    // out afterwards.
    _queued_parameter_send_time_ms = now_ms;
}

// An unknown name or a value that is NaN or infinite is ignored without an answer. A refused write
// is answered with the unchanged value, so that the ground station can correct its display.
void GCS_MAVLINK::handle_param_set(const mavlink_message_t &msg)
{
    mavlink_param_set_t packet;
    mavlink_msg_param_set_decode(&msg, &packet);
    char name[HK_Param::MAX_NAME_SIZE + 1] = {};
    memcpy(name, packet.param_id, HK_Param::MAX_NAME_SIZE);
    hk_var_type type = HK_PARAM_NONE;
    uint16_t flags = 0;
    HK_Param *vp = HK_Param::find(name, &type, &flags);
    if (vp == nullptr || std::isnan(packet.param_value) || std::isinf(packet.param_value)) {
        return;
    }
    const float old_value = vp->cast_to_float(type);
    if (!GCS_ParamWrite::allowed(*vp, flags)) {
        if (GCS *front = gcs_ptr()) {
            front->send_text(MAV_SEVERITY_WARNING, "Param write denied (%s)", name);
        }
        (void)mavlink_msg_param_value_send(_chan, name, old_value, mav_param_type(type),
                                           HK_Param::count_parameters(), 0xFFFF);
        return;
    }
    vp->set_float(packet.param_value, type);
    // Read back through the parameter's own type, so the change test and the log use what is now
    // stored, not what was asked for.
    const float new_value = vp->cast_to_float(type);
    const bool changed = new_value != old_value;
    vp->save(changed);
    // Changing an enable parameter can alter how many parameters are listed, so the cached count
    // is discarded.
    if (changed && (flags & HK_Param::FLAG_ENABLE) != 0) {
        HK_Param::invalidate_count();
    }
    HK_Logger *logger = HK::logger();
    if (logger != nullptr) {
        logger->Write_Parameter(name, new_value, new_value);
    }
}
