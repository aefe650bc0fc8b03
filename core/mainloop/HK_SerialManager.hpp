#pragma once
// HK_SerialManager: which protocol runs on which serial port.
//
// The board has four real ports, serial 0 to 3 (the USB console and three
// UARTs). Each has a protocol number, a baud code and option bits in
// parameters (SERIALn_PROTOCOL, SERIALn_BAUD, SERIALn_OPTIONS). At start-up
// the manager opens every configured port with the buffer sizes, framing
// and flow control its protocol needs; afterwards each protocol driver asks
// for the n-th port carrying its protocol and gets the UART with the port's
// options applied. It also keeps the serial passthrough settings (bytes
// forwarded between two ports) that the ground-station link uses.
//
// Context: main thread only (start-up and main-loop tasks); not locked.
// UARTs are the HAL's and borrowed.

#include "core/param/HK_ParamT.hpp"
#include "hal/HK_HAL_Namespace.hpp"

#include <cstdint>

class HK_SerialManager {
public:
    enum SerialProtocol : int8_t {
        SerialProtocol_None = -1,
        SerialProtocol_Console = 0,
        SerialProtocol_MAVLink = 1,
        SerialProtocol_MAVLink2 = 2,
        SerialProtocol_FrSky_D = 3,
        SerialProtocol_FrSky_SPort = 4,
        SerialProtocol_GPS = 5,
        SerialProtocol_GPS2 = 6,
        SerialProtocol_AlexMos = 7,
        SerialProtocol_Gimbal = 8,
        SerialProtocol_Rangefinder = 9,
        SerialProtocol_FrSky_SPort_Passthrough = 10,
        SerialProtocol_Lidar360 = 11,
        SerialProtocol_Aerotenna_USD1 = 12, // old number, now 9
        SerialProtocol_Beacon = 13,
        SerialProtocol_Volz = 14,
        SerialProtocol_Sbus1 = 15,
        SerialProtocol_ESCTelemetry = 16,
        SerialProtocol_Devo_Telem = 17,
        SerialProtocol_OpticalFlow = 18,
        SerialProtocol_Robotis = 19,
        SerialProtocol_NMEAOutput = 20,
        SerialProtocol_WindVane = 21,
        SerialProtocol_SLCAN = 22,
        SerialProtocol_RCIN = 23,
        SerialProtocol_EFI = 24,
        SerialProtocol_Generator = 30,
        SerialProtocol_AirSpeed = 34,
        SerialProtocol_MAVLinkHL = 43,
    };

    static constexpr uint8_t NUM_PORTS = 4;
    static constexpr uint32_t CONSOLE_BAUD = 115200;

    // One port's settings.
    struct UARTState {
        HK_Int32 baud;    // baud code, see map_baudrate
        HK_Int16 options; // UART option bits; always 0 for serial 0
        HK_Int8 protocol; // SerialProtocol
        uint8_t idx = 0;  // port number, filled at init
    };

    // Receives the UART of a port on protocol 23 (the RC protocol decoder
    // keeps it as its serial input unless it has one).
    typedef void (*rc_uart_sink_fn)(HK_HAL::UARTDriver *uart);

    // Registers the first instance as the singleton; defaults applied.
    HK_SerialManager();
    // Gives up the singleton when it holds it (the firmware's object is
    // never destroyed; shorter-lived ones are).
    ~HK_SerialManager();
    HK_SerialManager(const HK_SerialManager &) = delete;
    HK_SerialManager &operator=(const HK_SerialManager &) = delete;

    // Opens serial 0 at 115200 with 128/512 byte buffers, once only.
    void init_console();

    // Resets SERIAL_PASS2 (saved), forces serial 0 to a MAVLink protocol,
    // opens the console and sets up serial 1 to 3 for their protocols.
    // Once, at start-up, after the parameters are loaded.
    void init();

    // The instance-th (from 0) port, in port order, whose protocol matches;
    // its options are applied to the UART before it is returned. Null when
    // there is no such port or the HAL has no UART for it.
    HK_HAL::UARTDriver *find_serial(SerialProtocol protocol, uint8_t instance) const;
    bool have_serial(SerialProtocol protocol, uint8_t instance) const;
    // The bit rate of that port; 0 when there is none.
    uint32_t find_baudrate(SerialProtocol protocol, uint8_t instance) const;
    // The port's settings, or null.
    const UARTState *find_protocol_instance(SerialProtocol protocol, uint8_t instance) const;
    // The UART of serial 0 to 3; null for other ids.
    HK_HAL::UARTDriver *get_serial_by_id(uint8_t id) const;

    // The passthrough pair: false when SERIAL_PASS1 or SERIAL_PASS2 is
    // negative or above 3, or a port has no UART. Otherwise both UARTs,
    // their bit rates and the timeout in s (0 when SERIAL_PASSTIMO < 0).
    bool get_passthru(HK_HAL::UARTDriver *&port1, HK_HAL::UARTDriver *&port2, uint8_t &timeout_s,
                      uint32_t &baud1, uint32_t &baud2) const;
    // Ends passthrough: SERIAL_PASS2 = -1, announced, not saved.
    void disable_passthru() { _passthru_port2.set_and_notify(-1); }

    // Bit rate of a baud code: <= 0 gives 57600, listed codes their rate,
    // other codes up to 2000 are thousands, larger codes the rate itself.
    static uint32_t map_baudrate(int32_t rate_code);
    // True when two protocol numbers name the same protocol (1, 2 and 43
    // are MAVLink; 5 and 6 are GPS).
    static bool protocol_match(SerialProtocol a, SerialProtocol b);

    void set_rc_uart_sink(rc_uart_sink_fn fn) { _rc_uart_sink = fn; }

    // Parameters, reachable for the parameter store and the tests.
    UARTState &state(uint8_t port) { return _state[port]; }
    const UARTState &state(uint8_t port) const { return _state[port]; }
    HK_Int8 _passthru_port1;
    HK_Int8 _passthru_port2;
    HK_Int8 _passthru_timeout;
    // Group table; defaults (port settings included) are applied at
    // construction.
    static const HK_Param::GroupInfo var_info[];
    static constexpr uint8_t NUM_PARAMS = 14;

private:
    void setup_port(UARTState &state, HK_HAL::UARTDriver &uart);

    UARTState _state[NUM_PORTS];
    bool _console_started = false;
    rc_uart_sink_fn _rc_uart_sink = nullptr;
};

namespace HK {
HK_SerialManager *serialmanager();
} // namespace HK
