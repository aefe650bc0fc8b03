// HK_EscPassthrough: the ESC configuration passthrough of HK_BLHeli. A
// configurator on one serial port asks MSP queries (answered with fixed
// values) and 4-way commands, which are relayed to one ESC at a time over
// its signal wire, turned by the output driver into a half-duplex serial
// line at 19200 baud speaking the ESC bootloader protocol.
//
// Safety: bytes are taken only from the one port it serves, only while
// the vehicle is disarmed and standing; while a session is active (port
// locked, line set up or motors disabled) active() is true and the
// vehicle refuses to arm; MSP_SET_MOTOR writes only 1000..2000 µs; every
// way out (4-way exit, SERVO_BLH_TMOUT, spinning motors, a MAVLink frame
// on the port, motion or arming) restores the outputs, ends the line and
// unlocks the port. Long waits are declared to the stall monitor.
//
// Everything it touches comes through Board (the output driver, the port,
// the clock and the vehicle's state), so the byte intake runs on the host
// against a modelled ESC. Main thread only; a 4-way command may block for
// up to about 3.1 s (page erase), the connection test for 5 x 3 s.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "io/srv/HK_EscPassParser.hpp"

class HK_EscPassthrough {
public:
    static constexpr uint8_t MAX_MOTORS = 8;
    static constexpr uint32_t LINE_BAUD = 19200;
    // Write-lock key of the served port while a configurator owns it.
    static constexpr uint32_t PORT_LOCK_KEY = 0x484C424BUL;
    static constexpr uint16_t MOTOR_MIN_US = 1000;
    static constexpr uint16_t MOTOR_MAX_US = 2000;

    // 4-way acknowledgement codes.
    enum Ack : uint8_t {
        ACK_OK = 0x00,
        ACK_I_INVALID_CMD = 0x02,
        ACK_D_VERIFY_ERROR = 0x04,
        ACK_I_INVALID_CHANNEL = 0x08,
        ACK_D_GENERAL_ERROR = 0x0F,
    };
    // ESC interface modes.
    enum Interface : uint8_t {
        IM_NONE = 0,
        IM_SIL_BLB = 1,
        IM_ATM_BLB = 2,
        IM_SK = 3,
        IM_ARM_BLB = 4
    };

    // What the passthrough drives and asks. Implemented by HK_BLHeli on
    // the board; by a modelled ESC in tests and the fuzz target.
    class Board {
    public:
        virtual ~Board() = default;
        // The ESC signal line (the output driver's bit-banged serial).
        virtual bool line_setup(uint8_t chan, uint32_t baud, uint32_t motor_mask) = 0;
        virtual bool line_write(const uint8_t *bytes, uint16_t len) = 0;
        // Reads up to len bytes, waiting as long as the line allows for
        // each; returns the count read.
        virtual uint16_t line_read(uint8_t *buf, uint16_t len) = 0;
        virtual void line_end() = 0;
        // The outputs: disabled-channel mask, pulse writes between cork
        // and push, and each channel's current pulse (µs).
        virtual uint32_t disabled_mask() = 0;
        virtual void set_disabled_mask(uint32_t mask) = 0;
        virtual void cork() = 0;
        virtual void write(uint8_t chan, uint16_t pulse_us) = 0;
        virtual void push() = 0;
        virtual uint16_t output_us(uint8_t chan) = 0;
        // The served port: write-locks it (key, 0 unlocks) and writes
        // through the lock.
        virtual void lock_port(void *uart, uint32_t key) = 0;
        virtual void write_port(void *uart, const uint8_t *bytes, uint16_t len, uint32_t key) = 0;
        // Clock and waits; expect_delay_ms(ms > 0) declares a long wait
        // to the stall monitor, (0) ends it.
        virtual uint32_t millis() = 0;
        virtual void delay_ms(uint32_t ms) = 0;
        virtual void delay_us(uint32_t us) = 0;
        virtual void expect_delay_ms(uint32_t ms) = 0;
        // The vehicle: armed, and moving (false when it cannot tell).
        virtual bool armed() = 0;
        virtual bool moving() = 0;
        // The microcontroller's 12-byte unique id.
        virtual void unique_id(uint8_t id[12]) = 0;
        // One status text (severity 7) or console line; debug only.
        virtual void vtext(bool console, const char *fmt, va_list ap) = 0;
    };

    // What HK_BLHeli knows: the motor map and the SERVO_BLH_ settings it
    // copies in before each call.
    struct Settings {
        uint8_t num_motors = 0;
        uint8_t motor_map[MAX_MOTORS] = {};
        uint32_t motor_mask = 0;
        bool mixed_type = false;
        uint32_t mask_3d = 0;
        int16_t timeout_s = 0;
        int8_t debug_level = 0;
        int8_t motor_poles = 14;
        // MSP_BUILD_INFO: date (11 characters), time (8), revision (7);
        // borrowed, at least 26 bytes.
        const char *build_info = "Jan 01 197000:00:000000000";
    };

    explicit HK_EscPassthrough(Board &board) : _board(board) {}

    Settings &settings() { return _settings; }
    // The one port served (borrowed, an opaque UART pointer; null serves
    // none). Bytes from any other port are refused.
    void set_port(void *uart) { _port = uart; }
    void *port() const { return _port; }

    // One byte from the served port. True when it was taken (the link
    // must not parse it); false leaves it to MAVLink: another port, armed
    // or moving (which also ends a session), or not part of a request.
    bool process_byte(uint8_t b, void *uart);

    // 1 Hz: port release (time-out, active motors, motion or arming) and
    // a pending connection test for 1-based motor run_test (reset to 0).
    void update(int8_t &run_test);

    // A MAVLink frame was parsed on uart: the configurator is gone.
    void mavlink_frame_seen(void *uart);

    // A session holds the outputs or the port: the vehicle must not arm.
    bool active() const { return _locked || _line_open || _motors_disabled; }
    // MSP_SET_MOTOR holds the motors: the outputs' own writes are off.
    bool motors_held() const { return _motors_disabled; }

    // Ends a session: outputs restored, motors idle when idle is set,
    // line ended, port unlocked, back to MSP mode.
    void release(bool idle);

    uint8_t interface_mode(uint8_t esc) const { return esc < MAX_MOTORS ? _esc[esc].mode : 0; }
    bool connected(uint8_t esc) const { return esc < MAX_MOTORS && _esc[esc].connected; }

private:
    struct Esc {
        bool connected = false;
        uint8_t mode = IM_NONE;
        uint8_t info[4] = {}; // signature low, high, bootloader version, mode
    };
    // Declares a wait to the stall monitor for the rest of the scope.
    class Wait {
    public:
        Wait(Board &b, uint32_t ms) : _b(b) { _b.expect_delay_ms(ms); }
        ~Wait() { _b.expect_delay_ms(0); }
        Wait(const Wait &) = delete;
        Wait &operator=(const Wait &) = delete;

    private:
        Board &_b;
    };

    void debug(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void console(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void take_port(void *uart);
    void end_line();
    void restore_outputs();
    bool motors_active();

    // MSP.
    void run_msp(const HK_EscPassParser::MspFrame &f, void *uart);
    void msp_reply(uint8_t cmd, const uint8_t *payload, uint8_t len, void *uart);
    void msp_set_motor(const HK_EscPassParser::MspFrame &f);
    void msp_set_passthrough(const HK_EscPassParser::MspFrame &f, void *uart);

    // 4-way.
    void run_fourway(const HK_EscPassParser::FourWayFrame &f, void *uart);
    uint16_t fourway_command(const HK_EscPassParser::FourWayFrame &f, uint8_t *reply);
    uint16_t fourway_flash(const HK_EscPassParser::FourWayFrame &f, uint8_t *reply);

    // The ESC bootloader.
    bool known_mode() const;
    bool bl_send(const uint8_t *buf, uint16_t len);
    bool bl_read(uint8_t *buf, uint16_t n);
    uint8_t bl_get_ack(uint32_t timeout_ms);
    bool bl_set_address(uint16_t address);
    bool bl_keep_alive();
    bool bl_page_erase(uint16_t address);
    void bl_restart();
    bool bl_set_buffer(const uint8_t *buf, uint16_t n);
    bool bl_read_cmd(uint8_t cmd, uint16_t address, uint8_t *buf, uint16_t n);
    bool bl_write_cmd(uint8_t cmd, uint16_t address, const uint8_t *buf, uint16_t n,
                      uint32_t timeout_ms);
    uint8_t bl_verify(uint16_t address, const uint8_t *buf, uint16_t n);
    bool bl_connect();
    bool run_test_once();
    void run_test(uint8_t motor);

    Board &_board;
    Settings _settings;
    HK_EscPassParser _parser;
    void *_port = nullptr;
    bool _locked = false;
    uint32_t _last_valid_ms = 0;
    bool _line_open = false;
    uint32_t _line_setup_ms = 0; // first send on the open line (0 none)
    bool _motors_disabled = false;
    uint32_t _saved_disabled_mask = 0;
    uint8_t _chan = 0; // the current ESC (index into the motor map)
    uint8_t _ack = ACK_OK;
    uint8_t _passthrough_port = 0; // MSP_SET_PASSTHROUGH's index, kept only
    Esc _esc[MAX_MOTORS];
    uint8_t _buf[HK_EscPassParser::FOURWAY_MAX_FRAME] = {};
    uint8_t _reply[HK_EscPassParser::FOURWAY_MAX_FRAME] = {};
};
