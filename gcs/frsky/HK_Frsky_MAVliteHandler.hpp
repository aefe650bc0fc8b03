#pragma once
// HK_Frsky_MAVliteHandler: answers the MAVlite messages a transmitter
// script sends up the FrSky link: parameter read (20) and write (23), both
// answered with the parameter's value (22), and COMMAND_LONG (76) for mode
// change (176), fence enable (207), barometer calibration (241) and reboot
// (246), answered with COMMAND_ACK (77).
//
// Anything on the uplink can send these, so the handler gives them no more
// power than a mode switch or a ground station: parameter writes go through
// the ground station's own write check (read-only and internal parameters
// are denied), switching the fence off while armed is denied, barometer
// calibration and reboot need the vehicle disarmed.
//
// Inputs: the vehicle state (borrowed, outlives the handler). Outputs: the
// reply, status texts through the state's send_text. The I/O thread.

#include "gcs/frsky/HK_Frsky_MAVlite_Message.hpp"
#include "gcs/rctelem/HK_RCTelemetryState.hpp"

class HK_Frsky_MAVliteHandler {
public:
    static constexpr uint8_t MSG_PARAM_REQUEST_READ = 20;
    static constexpr uint8_t MSG_PARAM_VALUE = 22;
    static constexpr uint8_t MSG_PARAM_SET = 23;
    static constexpr uint8_t MSG_COMMAND_LONG = 76;
    static constexpr uint8_t MSG_COMMAND_ACK = 77;

    static constexpr uint16_t CMD_DO_SET_MODE = 176;
    static constexpr uint16_t CMD_DO_FENCE_ENABLE = 207;
    static constexpr uint16_t CMD_PREFLIGHT_CALIBRATION = 241;
    static constexpr uint16_t CMD_PREFLIGHT_REBOOT_SHUTDOWN = 246;

    // Command results.
    static constexpr uint8_t RESULT_ACCEPTED = 0;
    static constexpr uint8_t RESULT_DENIED = 2;
    static constexpr uint8_t RESULT_UNSUPPORTED = 3;
    static constexpr uint8_t RESULT_FAILED = 4;

    static constexpr uint8_t MAX_COMMAND_PARAMS = 7;

    explicit HK_Frsky_MAVliteHandler(HK_RCTelemetryState &state) : _state(state) {}

    // Handles msg; true when reply holds the answer to send down.
    bool process_message(const HK_Frsky_MAVlite_Message &msg, HK_Frsky_MAVlite_Message &reply);

private:
    bool handle_param_read(const HK_Frsky_MAVlite_Message &msg, HK_Frsky_MAVlite_Message &reply);
    bool handle_param_set(const HK_Frsky_MAVlite_Message &msg, HK_Frsky_MAVlite_Message &reply);
    bool handle_command_long(const HK_Frsky_MAVlite_Message &msg, HK_Frsky_MAVlite_Message &reply);
    // The value of name as message 22; false (and a text) when unreadable.
    bool param_value_reply(const char *name, HK_Frsky_MAVlite_Message &reply);
    uint8_t command_result(uint16_t command, const float *p);

    HK_RCTelemetryState &_state;
};
