// HK_BLHeli: the ESC side of the outputs: it sets up digital (DShot) and
// other ESC output types on the ESC channels, and reads the ESCs' serial
// telemetry into the ESC telemetry store.
//
// Telemetry: the ESCs share one telemetry wire tied to a serial port with
// protocol 16 (ESC telemetry) at 115200 baud. One ESC at a time is asked,
// through the telemetry bit of its next DShot frame, and answers with a
// 10-byte packet (HK_ESCTelemPacket). Requests go round the ESCs at
// SERVO_BLH_TRATE per ESC per second (at most one per 2 ms); a packet is
// the answer of the ESC asked last, reported under its output channel.
//
// Passthrough: an ESC configurator on the serial port SERVO_BLH_PORT talks
// to the ESCs through HK_EscPassthrough (MSP and 4-way framing, the ESC
// bootloader on each ESC's signal wire); protocol_handler() is the link's
// alternative protocol on that port.
//
// A member of SRV_Channels (parameter group SERVO_BLH_): init() from the
// output initialisation, update_telemetry() from every output push,
// update() at 1 Hz. Main thread only.
#pragma once

#include <cstdint>

#include "core/param/HK_Param.hpp"
#include "hal/RCOutput.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Functor.hpp"
#include "io/esc_telem/HK_ESC_Telem_Backend.hpp"
#include "io/srv/EscPassBoardHAL.hpp"
#include "io/srv/HK_ESCTelemPacket.hpp"
#include "io/srv/HK_EscPassthrough.hpp"

class SRV_Channels;

class HK_BLHeli {
public:
    static constexpr uint8_t MAX_MOTORS = 8;
    static constexpr uint32_t TELEM_BAUD = 115200;
    static constexpr uint32_t MIN_REQUEST_PERIOD_US = 2000;
    static constexpr uint32_t PARTIAL_PACKET_MAX_AGE_US = 999;
    // Store fields a packet fills: temperature, voltage, current, consumption.
    static constexpr uint16_t TELEM_MASK =
        HK_ESC_Telem_Backend::TEMPERATURE | HK_ESC_Telem_Backend::VOLTAGE |
        HK_ESC_Telem_Backend::CURRENT | HK_ESC_Telem_Backend::CONSUMPTION;

    // SERVO_BLH_ parameters.
    struct Params {
        int32_t channel_mask = 0;   // MASK: outputs that are BLHeli ESCs (bit 0 = SERVO1)
        int8_t channel_auto = 0;    // AUTO: passthrough even with an empty mask
        int8_t run_test = 0;        // TEST: 1-based motor for a connection test; reset to 0
        int16_t timeout_s = 0;      // TMOUT: passthrough port release, s (0 none)
        int16_t telem_rate_hz = 10; // TRATE: requests per second per ESC (0 no telemetry)
        int8_t debug_level = 0;     // DEBUG: 1 texts, 2 also a console line per packet
        int8_t output_type = 0;     // OTYPE: output type when the caller gives none (mode - 1)
        int8_t control_port = 0;    // PORT: serial port of the passthrough
        int8_t motor_poles = 14;    // POLES: for RPM from electrical RPM
        int32_t channel_reversible_mask = 0; // 3DMASK: reversible (3D) ESCs
        int32_t channel_reversed_mask = 0;   // RVMASK: reversed ESCs
    };
    // The source revision for MSP_BUILD_INFO: commit date ("Mmm dd yyyy"),
    // time ("hh:mm:ss", UTC) and seven hex digits; generated at build time.
    static const char BUILD_INFO[27];

    static constexpr uint8_t NUM_PARAMS = 11;
    static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];

    // srv: the outputs this belongs to (borrowed, outlives it).
    explicit HK_BLHeli(SRV_Channels &srv);
    ~HK_BLHeli();
    HK_BLHeli(const HK_BLHeli &) = delete;
    HK_BLHeli &operator=(const HK_BLHeli &) = delete;

    Params &params() { return _params; }

    // Whether the vehicle's motors use a digital output type: their
    // throttle channels then become digital outputs too. Before init().
    void set_motors_digital(bool digital) { _motors_digital = digital; }
    // The telemetry port (borrowed); by default the serial manager's port
    // of protocol 16. Before init(); null: look it up.
    void set_telemetry_port(HK_HAL::UARTDriver *port) { _telem_port_override = port; }

    // Start-up, with the board's output driver running: output types on
    // the ESC channels (mask, mode: the caller's; 0 for none), the digital
    // and reversible outputs, the motor map and the telemetry port.
    void init(uint32_t motor_mask, HK_HAL::RCOutput::output_mode mode);

    // Every output push: telemetry reception and the next request.
    void update_telemetry();

    // The link's alternative protocol on the passthrough port: installs
    // handler on the link of serial port port_id (its UART uart) and tells
    // frame_seen of each MAVLink frame parsed there; true when it did. Set
    // by the vehicle before init(); empty: served without a link (tests).
    typedef Functor<bool, uint8_t, HK_HAL::UARTDriver *> ByteHandler;
    typedef Functor<void, HK_HAL::UARTDriver *> FrameSeen;
    typedef Functor<bool, uint8_t, HK_HAL::UARTDriver *, ByteHandler, FrameSeen> Installer;
    void set_installer(Installer installer) { _installer = installer; }
    // The vehicle's armed and moving (ground speed above 0.5 m/s) state;
    // an empty hook answers false. Before any byte arrives.
    void set_vehicle_hooks(EscPassBoardHAL::StateHook armed, EscPassBoardHAL::StateHook moving)
    {
        _pass_board.set_hooks(armed, moving);
    }
    // The served port (borrowed); by default the serial manager's UART of
    // SERVO_BLH_PORT. Before init().
    void set_passthrough_port(HK_HAL::UARTDriver *port) { _pass_port_override = port; }

    // One byte from a MAVLink port while no MAVLink frame arrived there
    // for 4 s. True: the passthrough took it; false: MAVLink parses it.
    bool protocol_handler(uint8_t b, HK_HAL::UARTDriver *uart);
    // The link parsed a MAVLink frame on uart: a passthrough session on
    // that port ends (outputs restored, port unlocked).
    void mavlink_frame_seen(HK_HAL::UARTDriver *uart) { _pass.mavlink_frame_seen(uart); }
    // 1 Hz: passthrough port release and the connection test.
    void update();
    // A passthrough session holds the port or the outputs: arming must be
    // refused ("ESC passthrough active"), whatever the arming checks say.
    bool passthrough_active() const { return _pass.active(); }
    HK_EscPassthrough &passthrough() { return _pass; }

    uint8_t num_motors() const { return _num_motors; }
    uint32_t motor_mask() const { return _motor_mask; }
    uint8_t motor_channel(uint8_t i) const { return i < _num_motors ? _motor_map[i] : 0xFF; }
    // Packets dropped for a bad CRC, and inputs dropped as too long or
    // left unfinished.
    uint32_t bad_crc_count() const { return _bad_crc; }
    uint32_t dropped_count() const { return _dropped; }

private:
    // The store's end, built once a telemetry port and the store exist.
    class Sink : public HK_ESC_Telem_Backend {
    public:
        void report(uint8_t channel, const HK_ESCTelemPacket::Reading &r);
    };

    void read_telemetry_packet();
    void refresh_passthrough_settings();

    SRV_Channels &_srv;
    Params _params;
    uint8_t _motor_map[MAX_MOTORS] = {};
    uint8_t _num_motors = 0;
    uint32_t _motor_mask = 0;
    bool _mixed_type = false;
    bool _motors_digital = false;
    HK_HAL::UARTDriver *_telem_port_override = nullptr;
    HK_HAL::UARTDriver *_telem_port = nullptr;
    Sink *_sink = nullptr;
    bool _telem_opened = false;
    uint8_t _last_telem_esc = 0;
    bool _asked = false;
    uint32_t _last_request_us = 0;
    uint32_t _partial_start_us = 0;
    uint32_t _active_escs = 0;
    uint32_t _bad_crc = 0;
    uint32_t _dropped = 0;
    EscPassBoardHAL _pass_board;
    HK_EscPassthrough _pass{_pass_board};
    Installer _installer;
    HK_HAL::UARTDriver *_pass_port_override = nullptr;

    friend class SRV_Channels; // its parameter table reaches _params
};
