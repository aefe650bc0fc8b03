/*
 * Turns a decoded MAVlite request into calls on the vehicle state and, where there is an answer, a
 * reply message. process_message() picks the handler by message id; each handler checks the length
 * and values before it touches the state. Both parameter handlers end in param_value_reply(), so a
 * write is answered with a fresh read. Commands pass through command_result(), whose code is sent
 * back as an acknowledgement. A false return means there is nothing to send, though a status text
 * may have gone out.
 */
#include "gcs/frsky/HK_Frsky_MAVliteHandler.hpp"

#include <cmath>
#include <cstdio>

namespace {
constexpr uint8_t SEVERITY_WARNING = 4;
constexpr uint8_t SEVERITY_INFO = 6;
constexpr size_t TEXT_LEN = 50;
} // namespace

bool HK_Frsky_MAVliteHandler::process_message(const HK_Frsky_MAVlite_Message &msg,
                                              HK_Frsky_MAVlite_Message &reply)
{
    // The reply setters add to its length, so it must start empty; this also wipes whatever the
    // caller's object held before.
    reply = HK_Frsky_MAVlite_Message{};
    switch (msg.msgid) {
    case MSG_PARAM_REQUEST_READ:
        return handle_param_read(msg, reply);
    case MSG_PARAM_SET:
        return handle_param_set(msg, reply);
    case MSG_COMMAND_LONG:
        return handle_command_long(msg, reply);
    default:
        return false;
    }
}

// Reads the parameter again instead of echoing the request, so the reply shows the value now in
// force.
bool HK_Frsky_MAVliteHandler::param_value_reply(const char *name, HK_Frsky_MAVlite_Message &reply)
{
    float value = 0.0f;
    if (!_state.param_get(name, value)) {
        char text[TEXT_LEN + 1];
        snprintf(text, sizeof(text), "Param read failed (%s)", name);
        _state.send_text(SEVERITY_WARNING, text);
        return false;
    }
    reply = HK_Frsky_MAVlite_Message{};
    reply.msgid = MSG_PARAM_VALUE;
    // The value takes bytes 0 to 3 and the name follows at 4, without a terminator: the length
    // marks its end. A 16-character name gives a length of 20.
    return reply.set_float(value, 0) && reply.set_string(name, 4);
}

bool HK_Frsky_MAVliteHandler::handle_param_read(const HK_Frsky_MAVlite_Message &msg,
                                                HK_Frsky_MAVlite_Message &reply)
{
    // One place more than the longest name, for the terminator that get_string() writes.
    char name[HK_Frsky_MAVlite_Message::MAX_STRING + 1];
    msg.get_string(name, 0);
    return param_value_reply(name, reply);
}

bool HK_Frsky_MAVliteHandler::handle_param_set(const HK_Frsky_MAVlite_Message &msg,
                                               HK_Frsky_MAVlite_Message &reply)
{
    float value = 0.0f;
    // get_float() checks only the payload's capacity, so the length test is what keeps out bytes
    // the sender never sent. NaN and infinity are refused before they can reach a parameter.
    if (msg.len < 4 || !msg.get_float(value, 0) || std::isnan(value) || std::isinf(value)) {
        return false;
    }
    char name[HK_Frsky_MAVlite_Message::MAX_STRING + 1];
    msg.get_string(name, 4);
    char text[TEXT_LEN + 1];
    switch (_state.param_set(name, value)) {
    // An unknown name ends without a reply or a text; the two other failures warn and still fall
    // through to the reply.
    case HK_RCTelemetryState::ParamResult::NOT_FOUND:
        return false;
    case HK_RCTelemetryState::ParamResult::DENIED:
        snprintf(text, sizeof(text), "Param write denied (%s)", name);
        _state.send_text(SEVERITY_WARNING, text);
        break;
    case HK_RCTelemetryState::ParamResult::SAVE_FAILED:
        snprintf(text, sizeof(text), "Param write failed (%s)", name);
        _state.send_text(SEVERITY_WARNING, text);
        break;
    case HK_RCTelemetryState::ParamResult::OK:
        break;
    }
    // After a denied or failed write the sender gets the parameter's current value, and can tell
    // from it that the request did not take effect.
    return param_value_reply(name, reply);
}

bool HK_Frsky_MAVliteHandler::handle_command_long(const HK_Frsky_MAVlite_Message &msg,
                                                  HK_Frsky_MAVlite_Message &reply)
{
    uint16_t command = 0;
    uint8_t count_byte = 0;
    if (msg.len < 3 || !msg.get_uint16(command, 0) || !msg.get_uint8(count_byte, 2)) {
        return false;
    }
    // The low four bits hold the parameter count: 0x27 gives 7. The upper four are ignored.
    const uint8_t count = HK_Frsky_MAVlite_Message::bit8_unpack(count_byte, 3, 0);
    if (count > MAX_COMMAND_PARAMS) {
        return false;
    }
    float p[MAX_COMMAND_PARAMS] = {};
    // Parameters the message is too short to hold are 0, never bytes left
    // from an earlier message.
    for (uint8_t i = 0; i < count; i++) {
        // Parameters start after the 2-byte command and the count byte, at offsets 3, 7, 11 and so
        // on. The seventh is at 27 and ends at 31, exactly the payload's capacity.
        const uint8_t offset = uint8_t(3 + 4 * i);
        if (unsigned(offset) + 4 > msg.len || !msg.get_float(p[i], offset)) {
            p[i] = 0.0f;
        }
    }
    // From here on a refused command is still acknowledged, with its result code; only malformed
    // messages get no answer.
    const uint8_t result = command_result(command, p);
    reply.msgid = MSG_COMMAND_ACK;
    // The command at 0 and the result at 2 give a length of 3.
    return reply.set_uint16(command, 0) && reply.set_uint8(result, 2);
}

// p must hold at least three values; the caller passes MAX_COMMAND_PARAMS of them, with 0 for
// those not sent.
uint8_t HK_Frsky_MAVliteHandler::command_result(uint16_t command, const float *p)
{
    switch (command) {
    case CMD_DO_SET_MODE:
        // A mode number is a small whole number; anything else is no mode.
        if (!(p[0] >= 0.0f && p[0] <= 255.0f)) {
            // The negated test above also catches NaN, for which both comparisons are false.
            return RESULT_FAILED;
        }
        // The range test must come first, as converting an out-of-range float to uint8_t is
        // undefined. A fraction is cut off: 3.7 selects mode 3.
        return _state.set_mode(uint8_t(p[0])) ? RESULT_ACCEPTED : RESULT_FAILED;
    case CMD_DO_FENCE_ENABLE:
        if (!_state.fence_present()) {
            return RESULT_UNSUPPORTED;
        }
        // Exactly 0 or 1 is accepted, so the value can neither be rounded into a switch-off nor,
        // as NaN, slip through.
        if (p[0] != 0.0f && p[0] != 1.0f) {
            return RESULT_FAILED;
        }
        // Any device on the bus can send this: the fence is never switched
        // off from here while the vehicle is armed (the pilot's switch and
        // the ground station can).
        if (p[0] == 0.0f && _state.armed()) {
            return RESULT_DENIED;
        }
        _state.set_fence_enabled(p[0] == 1.0f);
        return RESULT_ACCEPTED;
    case CMD_PREFLIGHT_CALIBRATION:
        // Only the combination 0, 0, 1 in the first three parameters starts a calibration; the
        // later ones are not looked at.
        if (p[0] != 0.0f || p[1] != 0.0f || p[2] != 1.0f) {
            return RESULT_FAILED;
        }
        if (_state.armed()) {
            return RESULT_DENIED;
        }
        _state.send_text(SEVERITY_INFO, "Updating barometer calibration");
        _state.calibrate_baro();
        _state.send_text(SEVERITY_INFO, "Barometer calibration complete");
        _state.calibrate_airspeed();
        return RESULT_ACCEPTED;
    case CMD_PREFLIGHT_REBOOT_SHUTDOWN:
        // An armed vehicle gets the same RESULT_FAILED as wrong parameters here, not
        // RESULT_DENIED.
        if (p[0] == 1.0f && p[1] == 0.0f && !_state.armed()) {
            _state.reboot();
            return RESULT_ACCEPTED;
        }
        return RESULT_FAILED;
    default:
        return RESULT_UNSUPPORTED;
    }
}
