/*
 * Answers an ESC configurator on one serial port and relays its commands to the ESC bootloaders
 * over the motor signal wires. process_byte() feeds the parser; a complete MSP request goes to
 * run_msp() and a 4-way frame to run_fourway(), whose helpers talk to the ESC selected by _chan
 * and leave failures in the shared _ack. A complete frame locks the port and refreshes
 * _last_valid_ms, and release() undoes the session. update() ends stale sessions and starts the
 * connection test, so it has to be called regularly.
 */
#include "io/srv/HK_EscPassthrough.hpp"

#include <cstring>

using Parser = HK_EscPassParser;

namespace {

// MSP command codes.
enum : uint8_t {
    MSP_API_VERSION = 1,
    MSP_FC_VARIANT = 2,
    MSP_FC_VERSION = 3,
    MSP_BOARD_INFO = 4,
    MSP_BUILD_INFO = 5,
    MSP_FEATURE_CONFIG = 36,
    MSP_REBOOT = 68,
    MSP_ADVANCED_CONFIG = 90,
    MSP_STATUS = 101,
    MSP_MOTOR = 104,
    MSP_MOTOR_3D_CONFIG = 124,
    MSP_BATTERY_STATE = 130,
    MSP_MOTOR_CONFIG = 131,
    MSP_UID = 160,
    MSP_SET_MOTOR = 214,
    MSP_SET_PASSTHROUGH = 245,
};
// Goes out as the command byte of a refusal, in place of the request's own code.
constexpr uint8_t MSP_FAILED_REPLY = 15;

// 4-way command codes.
enum : uint8_t {
    cmd_InterfaceTestAlive = 0x30,
    cmd_ProtocolGetVersion = 0x31,
    cmd_InterfaceGetName = 0x32,
    cmd_InterfaceGetVersion = 0x33,
    cmd_InterfaceExit = 0x34,
    cmd_DeviceReset = 0x35,
    cmd_DeviceInitFlash = 0x37,
    cmd_DevicePageErase = 0x39,
    cmd_DeviceRead = 0x3A,
    cmd_DeviceWrite = 0x3B,
    cmd_DeviceReadEEprom = 0x3D,
    cmd_DeviceWriteEEprom = 0x3E,
    cmd_InterfaceSetMode = 0x3F,
    cmd_DeviceVerify = 0x40,
};

// Bootloader commands and answers.
enum : uint8_t {
    RestartBootloader = 0x00,
    CMD_PROG_FLASH = 0x01,
    CMD_ERASE_FLASH = 0x02,
    CMD_READ_FLASH_SIL = 0x03,
    // The value 0x04 has two meanings: verify on an ARM bootloader, EEPROM read on an Atmel one.
    // The mode checks in fourway_flash() keep them apart, so a new caller needs the same check.
    CMD_VERIFY_FLASH_ARM = 0x04,
    CMD_READ_EEPROM = 0x04,
    CMD_PROG_EEPROM = 0x05,
    CMD_READ_FLASH_ATM = 0x07,
    CMD_KEEP_ALIVE = 0xFD,
    CMD_SET_BUFFER = 0xFE,
    CMD_SET_ADDRESS = 0xFF,
    brSUCCESS = 0x30,
    brERRORVERIFY = 0xC0,
    brERRORCOMMAND = 0xC1,
    // Also what bl_get_ack() returns on a timeout, so a received 0xFF and silence look the same to
    // its callers.
    brNONE = 0xFF,
};

constexpr uint32_t LINE_SETUP_WAIT_MS = 1000;
constexpr uint32_t FIRST_SEND_QUIET_MS = 1000; // the ESC's time to enter its bootloader
// Longer than FIRST_SEND_QUIET_MS, so a single wait takes the later sends on this line past the
// quiet period, until end_line() clears the time stamp.
constexpr uint32_t FIRST_SEND_WAIT_MS = 1100;
constexpr uint32_t SEND_TAIL_US = 26;
constexpr uint32_t ACK_TIMEOUT_MS = 2;
constexpr uint32_t SET_BUFFER_TIMEOUT_MS = 40;
constexpr uint32_t ERASE_TIMEOUT_MS = 3000;
constexpr uint32_t FLASH_WRITE_TIMEOUT_MS = 500;
constexpr uint32_t EEPROM_WRITE_TIMEOUT_MS = 3000;
constexpr uint32_t TEST_ATTEMPT_MS = 3000;
constexpr uint8_t TEST_ATTEMPTS = 5;
constexpr uint32_t ACTIVE_MOTOR_RELEASE_MS = 1000;
constexpr uint16_t IDLE_US = 1000;
constexpr uint16_t IDLE_3D_US = 1500;

// Sent exactly as it stands: bl_connect() clears the mode first, so bl_send() appends no CRC of
// its own.
constexpr uint8_t BOOT_INIT[] = {0, 0,    0,   0,   0,   0,   0,   0,   0,    0,   0,
                                 0, 0x0D, 'B', 'L', 'H', 'e', 'l', 'i', 0xF4, 0x7D};
constexpr uint8_t BOOT_INFO_LEN = 8;

// Signatures of the bootloader kinds.
constexpr uint16_t ATMEL_SIGNATURES[] = {0x9307, 0x930A, 0x930F, 0x940B};
constexpr uint16_t SILABS_SIGNATURES[] = {0xE8B1, 0xE8B2, 0xF310, 0xF330, 0xF390, 0xF410, 0xF850};

template <size_t N> bool listed(const uint16_t (&list)[N], uint16_t sig)
{
    for (uint16_t s : list) {
        if (s == sig) {
            return true;
        }
    }
    return false;
}

// Low byte first, as the MSP payloads here need it: 1406 is 0x057E and goes out as 7E 05.
void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

} // namespace

void HK_EscPassthrough::debug(const char *fmt, ...)
{
    if (_settings.debug_level <= 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    _board.vtext(false, fmt, ap);
    va_end(ap);
}

// Unlike debug(), this ignores debug_level, so the outcome of a connection test is reported even
// with debugging off.
void HK_EscPassthrough::console(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    _board.vtext(true, fmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------------
// Byte intake and the session.

bool HK_EscPassthrough::process_byte(uint8_t b, void *uart)
{
    // A false result hands the byte on to the MAVLink parser. Bytes of an unfinished frame also
    // return false; only the byte that completes a valid frame is claimed.
    if (uart == nullptr || uart != _port) {
        return false;
    }
    // Tested before the parser sees the byte, so no configurator command can run while the vehicle
    // is armed or moving, and a session still open at that point is ended.
    if (_board.armed() || _board.moving()) {
        if (active()) {
            release(true);
        }
        return false;
    }
    switch (_parser.feed(b)) {
    case Parser::Event::TO_MSP:
        debug("ESC: Change to MSP mode");
        // Leaving 4-way mode ends the ESC line, so the next bootloader command has to set it up
        // and wait again.
        end_line();
        return false;
    case Parser::Event::TO_FOURWAY:
        debug("ESC: Change to BLHeli mode");
        return false;
    case Parser::Event::MSP_REQUEST:
        // The port is locked before the command runs, because the reply is written with the same
        // key.
        take_port(uart);
        run_msp(_parser.msp(), uart);
        return true;
    case Parser::Event::FOURWAY_FRAME:
        take_port(uart);
        run_fourway(_parser.fourway(), uart);
        return true;
    case Parser::Event::MSP_REPLY:
    case Parser::Event::NONE:
        break;
    }
    return false;
}

// Called only for complete frames with a good check, so noise on the port cannot keep a session
// alive: update() measures its timeouts from _last_valid_ms.
void HK_EscPassthrough::take_port(void *uart)
{
    _last_valid_ms = _board.millis();
    _board.lock_port(uart, PORT_LOCK_KEY);
    _locked = true;
}

void HK_EscPassthrough::end_line()
{
    if (_line_open) {
        _board.line_end();
    }
    _line_open = false;
    // Zero marks the line as not yet stamped, which makes the next bl_send() observe the quiet
    // period again.
    _line_setup_ms = 0;
}

// Puts back the mask saved by msp_set_motor(). The flag makes repeated calls harmless and lets the
// next MSP_SET_MOTOR save a fresh mask.
void HK_EscPassthrough::restore_outputs()
{
    if (_motors_disabled) {
        _board.set_disabled_mask(_saved_disabled_mask);
        _motors_disabled = false;
    }
}

// Ends a session from whatever state it is in. The ESC line, which ran on a motor channel, is
// closed and the disabled mask put back before idle pulses are written. With idle false the output
// values are left as they are.
void HK_EscPassthrough::release(bool idle)
{
    end_line();
    restore_outputs();
    if (idle) {
        _board.cork();
        for (uint8_t i = 0; i < _settings.num_motors; i++) {
            const uint8_t ch = _settings.motor_map[i];
            _board.write(ch, (_settings.mask_3d & (1UL << ch)) ? IDLE_3D_US : IDLE_US);
        }
        _board.push();
    }
    if (_locked) {
        _board.lock_port(_port, 0);
        _locked = false;
        debug("ESC: Unlocked UART");
    }
    // Resets the parser's states but not the frame it holds, so run_fourway() can still read the
    // command and address after cmd_InterfaceExit has come through here.
    _parser.reset();
    for (Esc &e : _esc) {
        // Forgetting the cached connections makes the next session identify each ESC again rather
        // than rely on a bootloader that may have been left since.
        e.connected = false;
        e.mode = IM_NONE;
    }
}

void HK_EscPassthrough::mavlink_frame_seen(void *uart)
{
    if (uart == _port && active()) {
        release(true);
    }
}

// Compares each motor with its own idle pulse, 1500 us for a 3D channel and 1000 us for the
// others. A value below idle counts as active too, not just one above it.
bool HK_EscPassthrough::motors_active()
{
    for (uint8_t i = 0; i < _settings.num_motors; i++) {
        const uint8_t ch = _settings.motor_map[i];
        const uint16_t idle = (_settings.mask_3d & (1UL << ch)) ? IDLE_3D_US : IDLE_US;
        if (_board.output_us(ch) != idle) {
            return true;
        }
    }
    return false;
}

void HK_EscPassthrough::update(int8_t &run_test_motor)
{
    if (active()) {
        const uint32_t since_ms = _board.millis() - _last_valid_ms;
        // With timeout_s at 5 the session ends once more than 5000 ms have passed since the last
        // valid frame; 0 or less turns this limit off. The unsigned subtraction stays right when
        // the millisecond clock wraps.
        const bool timed_out =
            _settings.timeout_s > 0 && since_ms > uint32_t(_settings.timeout_s) * 1000U;
        // Motors left off idle get only one second without a valid frame, whatever the timeout, so
        // a configurator that goes away does not leave them running.
        const bool spinning = motors_active() && since_ms > ACTIVE_MOTOR_RELEASE_MS;
        if (timed_out || spinning || _board.armed() || _board.moving()) {
            // Idle pulses are written only when motors were left running or the vehicle moves. A
            // plain timeout, or arming while still, leaves the output values alone.
            release(spinning || _board.moving());
        }
    }
    if (run_test_motor > 0) {
        const uint8_t motor = uint8_t(run_test_motor);
        // Cleared before the test starts, so one setting of the parameter gives one test, whether
        // it passes, fails or is refused.
        run_test_motor = 0;
        run_test(motor);
    }
}

// ---------------------------------------------------------------------
// MSP.

void HK_EscPassthrough::msp_reply(uint8_t cmd, const uint8_t *payload, uint8_t len, void *uart)
{
    const uint16_t n = Parser::encode_msp(cmd, payload, len, _reply);
    _board.write_port(uart, _reply, n, PORT_LOCK_KEY);
}

void HK_EscPassthrough::run_msp(const Parser::MspFrame &f, void *uart)
{
    // Starts as zeros, so reply bytes that a case does not set go out as 0, such as the last two
    // of MSP_MOTOR_CONFIG.
    uint8_t p[26] = {};
    switch (f.command) {
    case MSP_API_VERSION: {
        debug("ESC: MSP_API_VERSION");
        const uint8_t v[] = {0x00, 0x01, 0x2A};
        return msp_reply(f.command, v, sizeof(v), uart);
    }
    case MSP_FC_VARIANT:
        debug("ESC: MSP_FC_VARIANT");
        return msp_reply(f.command, reinterpret_cast<const uint8_t *>("HLVK"), 4, uart);
    case MSP_FC_VERSION: {
        debug("ESC: MSP_FC_VERSION");
        const uint8_t v[] = {0x03, 0x03, 0x01};
        return msp_reply(f.command, v, sizeof(v), uart);
    }
    case MSP_BOARD_INFO: {
        debug("ESC: MSP_BOARD_INFO");
        const uint8_t v[] = {'Z', 'E', 'L', 'T', 0, 0, 0};
        return msp_reply(f.command, v, sizeof(v), uart);
    }
    case MSP_BUILD_INFO:
        debug("ESC: MSP_BUILD_INFO");
        // Copies 26 characters without a terminator: 11 of date, 8 of time and 7 of revision. The
        // source must hold at least that many.
        memcpy(p, _settings.build_info, sizeof(p));
        return msp_reply(f.command, p, 26, uart);
    case MSP_FEATURE_CONFIG:
        debug("ESC: MSP_FEATURE_CONFIG");
        p[1] = _settings.mask_3d != 0 ? 0x10 : 0; // 4096, little-endian
        return msp_reply(f.command, p, 4, uart);
    case MSP_REBOOT:
        debug("ESC: MSP: ignoring reboot command, end serial comms");
        // No reboot takes place and no reply is sent. Dropping the connected flag makes the next
        // cmd_DeviceInitFlash run the full connect again.
        end_line();
        if (_chan < MAX_MOTORS) {
            _esc[_chan].connected = false;
        }
        return;
    case MSP_ADVANCED_CONFIG: {
        debug("ESC: MSP_ADVANCED_CONFIG");
        const uint8_t v[] = {0x01, 0x04, 0x00, 0x05, 0xE0, 0x01, 0xC2, 0x01, 0x00, 0x00};
        return msp_reply(f.command, v, sizeof(v), uart);
    }
    case MSP_STATUS: {
        debug("ESC: MSP_STATUS");
        const uint8_t v[21] = {0xE8, 0x03, 0x00, 0x00, 0x27, 0x00, 0, 0, 0, 0, 0x00,
                               0x05, 0x00, 0x00, 0x00, 0x00, 0x12, 0, 0, 0, 0};
        return msp_reply(f.command, v, sizeof(v), uart);
    }
    case MSP_MOTOR:
        debug("ESC: MSP_MOTOR");
        // The reply is always 16 bytes, two for each of eight motors; slots beyond num_motors, or
        // all of them with mixed output types, read 0.
        for (uint8_t i = 0; i < MAX_MOTORS && !_settings.mixed_type; i++) {
            if (i < _settings.num_motors) {
                put_u16(&p[2 * i], _board.output_us(_settings.motor_map[i]));
            }
        }
        return msp_reply(f.command, p, 16, uart);
    case MSP_MOTOR_3D_CONFIG:
        debug("ESC: MSP_MOTOR_3D_CONFIG");
        put_u16(&p[0], 1406);
        put_u16(&p[2], 1514);
        put_u16(&p[4], 1460);
        return msp_reply(f.command, p, 6, uart);
    case MSP_BATTERY_STATE: {
        debug("ESC: MSP_BATTERY_STATE");
        const uint8_t v[] = {0x04, 0xDC, 0x05, 0x10, 0xDC, 0x05, 0x01, 0x00};
        return msp_reply(f.command, v, sizeof(v), uart);
    }
    case MSP_MOTOR_CONFIG:
        debug("ESC: MSP_MOTOR_CONFIG");
        put_u16(&p[0], 1030);
        put_u16(&p[2], 2000);
        put_u16(&p[4], 1000);
        p[6] = _settings.num_motors;
        p[7] = uint8_t(_settings.motor_poles);
        return msp_reply(f.command, p, 10, uart);
    case MSP_UID:
        debug("ESC: MSP_UID");
        _board.unique_id(p);
        return msp_reply(f.command, p, 12, uart);
    case MSP_SET_MOTOR:
        debug("ESC: MSP_SET_MOTOR");
        msp_set_motor(f);
        return msp_reply(f.command, nullptr, 0, uart);
    case MSP_SET_PASSTHROUGH:
        debug("ESC: MSP_SET_PASSTHROUGH");
        return msp_set_passthrough(f, uart);
    default:
        debug("ESC: Unknown MSP command %u", unsigned(f.command));
        return;
    }
}

void HK_EscPassthrough::msp_set_motor(const Parser::MspFrame &f)
{
    if (_settings.mixed_type) {
        debug("ESC: mixed type, Motors Disabled");
        return;
    }
    // The mask is saved only on the first call of a session. A second save would store the 0xFFFF
    // set here, and restore_outputs() would then leave the outputs disabled.
    if (!_motors_disabled) {
        _saved_disabled_mask = _board.disabled_mask();
        _board.set_disabled_mask(0xFFFF);
        _motors_disabled = true;
    }
    Wait wait(_board, 1000);
    // Cork and push bracket the writes so that the motors change together instead of one after
    // another.
    _board.cork();
    // Two bytes per motor, low byte first: DC 05 is 0x05DC = 1500. An odd last byte is ignored, as
    // are values beyond num_motors.
    for (uint8_t i = 0; i < f.length / 2 && i < _settings.num_motors; i++) {
        const uint16_t v = uint16_t(f.payload[2 * i] | (f.payload[2 * i + 1] << 8));
        // Only a plain ESC pulse is passed on: anything else stops the motor.
        const bool valid = v >= MOTOR_MIN_US && v <= MOTOR_MAX_US;
        _board.write(_settings.motor_map[i], valid ? v : 0);
    }
    _board.push();
}

void HK_EscPassthrough::msp_set_passthrough(const Parser::MspFrame &f, void *uart)
{
    uint8_t reply = 0;
    bool fourway = true; // an empty payload asks for 4-way
    // Only a two-byte payload names a mode and a port; any other length keeps the 4-way default
    // and the stored port.
    if (f.length == 2) {
        fourway = f.payload[0] == uint8_t(Parser::Mode::FOURWAY);
        _passthrough_port = f.payload[1];
    }
    if (fourway) {
        reply = _settings.num_motors;
    } else {
        end_line();
    }
    bool ok = _settings.num_motors > 0;
    if (ok) {
        Wait wait(_board, LINE_SETUP_WAIT_MS);
        ok = _board.line_setup(_settings.motor_map[0], LINE_BAUD, _settings.motor_mask);
        // A failed setup must not clear the flag: if the line was already open, end_line() still
        // has to close it.
        _line_open = _line_open || ok;
    }
    if (ok) {
        msp_reply(f.command, &reply, 1, uart);
    } else {
        msp_reply(MSP_FAILED_REPLY, nullptr, 0, uart);
    }
}

// ---------------------------------------------------------------------
// 4-way.

void HK_EscPassthrough::run_fourway(const Parser::FourWayFrame &f, void *uart)
{
    // The bl_ helpers write _ack only on failure, so without this reset an error from an earlier
    // command would be reported again.
    _ack = ACK_OK;
    const uint16_t count = fourway_command(f, _buf);
    debug("ESC: OutB(%u) 0x%02x ack=0x%02x", unsigned(count), unsigned(f.command), unsigned(_ack));
    // The address is echoed from the request. fourway_command() returns at least 1, so a count
    // byte of 0 in the reply can only mean 256.
    const uint16_t n = Parser::encode_fourway(f.command, f.address, _buf, count, _ack, _reply);
    _board.write_port(uart, _reply, n, PORT_LOCK_KEY);
}

uint16_t HK_EscPassthrough::fourway_command(const Parser::FourWayFrame &f, uint8_t *reply)
{
    const uint8_t p0 = f.params[0];
    // Default payload of a single 0 for commands that return no data; the result then travels in
    // the ack alone.
    reply[0] = 0;
    switch (f.command) {
    case cmd_InterfaceTestAlive:
        debug("ESC: cmd_InterfaceTestAlive");
        if (!bl_keep_alive() && _chan < MAX_MOTORS) {
            _esc[_chan].connected = false;
        }
        return 1;
    case cmd_ProtocolGetVersion:
        debug("ESC: cmd_ProtocolGetVersion");
        reply[0] = 107;
        return 1;
    case cmd_InterfaceGetName:
        debug("ESC: cmd_InterfaceGetName");
        memcpy(reply, "HLVK", 4);
        return 4;
    case cmd_InterfaceGetVersion:
        debug("ESC: cmd_InterfaceGetVersion");
        reply[0] = 0xC8;
        reply[1] = 0x05;
        return 2;
    case cmd_InterfaceExit:
        debug("ESC: cmd_InterfaceExit");
        release(true);
        return 1;
    case cmd_DeviceReset:
        debug("ESC: cmd_DeviceReset(%u)", unsigned(p0));
        // Checked before _chan is changed, so a bad number leaves the selected ESC as it was.
        // _chan later indexes both _esc and the motor map.
        if (p0 >= _settings.num_motors) {
            debug("ESC: bad reset channel %u", unsigned(p0));
            _ack = ACK_I_INVALID_CHANNEL;
            reply[0] = p0;
            return 1;
        }
        _chan = p0;
        // A restart is sent only to an ESC whose bootloader was identified; for other modes just
        // the connected flag is cleared.
        if (_esc[_chan].mode == IM_SIL_BLB || _esc[_chan].mode == IM_ATM_BLB ||
            _esc[_chan].mode == IM_ARM_BLB) {
            bl_restart();
        }
        reply[0] = p0;
        _esc[_chan].connected = false;
        return 1;
    case cmd_DeviceInitFlash:
        debug("ESC: cmd_DeviceInitFlash(%u)", unsigned(p0));
        if (p0 >= _settings.num_motors) {
            debug("ESC: bad channel %u", unsigned(p0));
            _ack = ACK_I_INVALID_CHANNEL;
            reply[0] = p0;
            return 1;
        }
        _chan = p0;
        (void)bl_connect();
        // The result of bl_connect() can be ignored because each of its failures has already set
        // _ack, which tells the configurator whether these four bytes count.
        memcpy(reply, _esc[_chan].info, 4);
        return 4;
    case cmd_InterfaceSetMode:
        debug("ESC: cmd_InterfaceSetMode(%u)", unsigned(p0));
        if (_chan < MAX_MOTORS) {
            // The mode is taken as sent, unchecked. It decides whether bl_send() adds a CRC and
            // which flash commands are accepted, until bl_connect() identifies the ESC anew.
            _esc[_chan].mode = p0;
        }
        reply[0] = p0;
        return 1;
    default:
        return fourway_flash(f, reply);
    }
}

uint16_t HK_EscPassthrough::fourway_flash(const Parser::FourWayFrame &f, uint8_t *reply)
{
    const uint8_t im = _chan < MAX_MOTORS ? _esc[_chan].mode : uint8_t(IM_NONE);
    const uint16_t n = f.count;
    switch (f.command) {
    case cmd_DevicePageErase: {
        debug("ESC: cmd_DevicePageErase(%u) im=%u", unsigned(f.params[0]), unsigned(im));
        if (im == IM_SIL_BLB || im == IM_ARM_BLB) {
            // The parameter is a page number, with 512-byte pages for SiLabs and 1024-byte pages
            // for ARM: page 0x1F is address 0x3E00 on the first and 0x7C00 on the second. The
            // masks keep the product within 16 bits, at most 127 x 512 = 65024.
            const uint16_t address = im == IM_SIL_BLB ? uint16_t((f.params[0] & 0x7F) * 512U)
                                                      : uint16_t((f.params[0] & 0x3F) * 1024U);
            if (im == IM_ARM_BLB) {
                debug("ESC: ARM PageErase 0x%04x", unsigned(address));
            }
            (void)bl_page_erase(address);
        } else {
            _ack = ACK_I_INVALID_CMD;
        }
        return 1;
    }
    case cmd_DeviceRead: {
        const uint16_t count = f.params[0] == 0 ? 256 : f.params[0];
        debug("ESC: cmd_DeviceRead(%u) n=%u", unsigned(_chan), unsigned(count));
        const uint8_t cmd = im == IM_ATM_BLB ? CMD_READ_FLASH_ATM : CMD_READ_FLASH_SIL;
        // bl_read_cmd() has set _ack by the time it fails, so only the one-byte dummy payload is
        // left to prepare.
        if (!bl_read_cmd(cmd, f.address, reply, count)) {
            reply[0] = 0;
            return 1;
        }
        return count;
    }
    case cmd_DeviceWrite:
        debug("ESC: cmd_DeviceWrite n=%u im=%u", unsigned(n), unsigned(im));
        if (im == IM_SIL_BLB || im == IM_ATM_BLB || im == IM_ARM_BLB) {
            (void)bl_write_cmd(CMD_PROG_FLASH, f.address, f.params, n, FLASH_WRITE_TIMEOUT_MS);
        } else {
            // Nothing was written: say so instead of the success code.
            if (im == IM_SK) {
                debug("ESC: Unsupported flash mode imSK");
            }
            _ack = ACK_I_INVALID_CMD;
        }
        return 1;
    case cmd_DeviceReadEEprom: {
        const uint16_t count = f.params[0] == 0 ? 256 : f.params[0];
        debug("ESC: cmd_DeviceReadEEprom n=%u im=%u", unsigned(count), unsigned(im));
        if (im != IM_ATM_BLB) {
            _ack = ACK_I_INVALID_CMD;
            return 1;
        }
        if (!bl_read_cmd(CMD_READ_EEPROM, f.address, reply, count)) {
            _ack = ACK_D_GENERAL_ERROR;
            reply[0] = 0;
            return 1;
        }
        return count;
    }
    case cmd_DeviceWriteEEprom:
        debug("ESC: cmd_DeviceWriteEEprom n=%u im=%u", unsigned(n), unsigned(im));
        if (im == IM_ATM_BLB) {
            (void)bl_write_cmd(CMD_PROG_EEPROM, f.address, f.params, n, EEPROM_WRITE_TIMEOUT_MS);
        } else {
            _ack = ACK_D_GENERAL_ERROR;
        }
        return 1;
    case cmd_DeviceVerify:
        debug("ESC: cmd_DeviceWrite n=%u im=%u", unsigned(n), unsigned(im));
        if (im == IM_ARM_BLB) {
            // bl_verify() returns its code, and this assignment replaces whatever bl_send() may
            // have left in _ack on the way.
            _ack = bl_verify(f.address, f.params, n);
        } else {
            _ack = ACK_I_INVALID_CMD;
        }
        return 1;
    default:
        debug("ESC: Unknown BLHeli protocol 0x%02x", unsigned(f.command));
        _ack = ACK_I_INVALID_CMD;
        return 1;
    }
}

// ---------------------------------------------------------------------
// The ESC bootloader.

bool HK_EscPassthrough::known_mode() const
{
    // Decides whether frames carry a CRC in both directions: bl_send() and bl_read() must agree on
    // it, so the mode may not change between a request and its answer.
    return _chan < MAX_MOTORS && _esc[_chan].mode != IM_NONE;
}

// Sends one frame to the ESC in _chan. The line is set up on each call, so a change of _chan takes
// effect with the next frame. Failures set _ack.
bool HK_EscPassthrough::bl_send(const uint8_t *buf, uint16_t len)
{
    if (_chan >= _settings.num_motors) {
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    bool ok;
    {
        // The inner block ends the Wait as soon as the setup returns, before the longer one for
        // the quiet period begins.
        Wait wait(_board, LINE_SETUP_WAIT_MS);
        ok = _board.line_setup(_settings.motor_map[_chan], LINE_BAUD, _settings.motor_mask);
    }
    if (!ok) {
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    _line_open = true;
    const uint32_t now_ms = _board.millis();
    if (_line_setup_ms == 0) {
        _line_setup_ms = now_ms == 0 ? 1 : now_ms;
    }
    // Only sends within a second of the first one on this line pay for the delay.
    if (now_ms - _line_setup_ms < FIRST_SEND_QUIET_MS) {
        Wait wait(_board, FIRST_SEND_WAIT_MS + 100);
        _board.delay_ms(FIRST_SEND_WAIT_MS);
    }
    // Room for 260 bytes plus the 2 of the CRC, 262 in all; the length test below keeps the copy
    // within it.
    uint8_t frame[Parser::FOURWAY_MAX_PARAMS + 6];
    if (len > Parser::FOURWAY_MAX_PARAMS + 4) {
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    memcpy(frame, buf, len);
    uint16_t n = len;
    if (known_mode()) {
        uint16_t crc = 0;
        for (uint16_t i = 0; i < len; i++) {
            crc = Parser::crc_bootloader(crc, buf[i]);
        }
        // The bootloader CRC goes low byte first, the opposite of the CRC in the 4-way frames.
        frame[n++] = uint8_t(crc);
        frame[n++] = uint8_t(crc >> 8);
    }
    if (!_board.line_write(frame, n)) {
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    _board.delay_us(SEND_TAIL_US);
    return true;
}

// Reads n data bytes, then the CRC if the mode is known, then a status byte. The caller's buffer
// is written only after length, CRC and status have passed. For 256 bytes that makes 256 + 2 + 1 =
// 259, the size of in[].
bool HK_EscPassthrough::bl_read(uint8_t *buf, uint16_t n)
{
    const bool crc = known_mode() && n > 0;
    const uint16_t want = uint16_t(n + (crc ? 2 : 0) + 1);
    uint8_t in[Parser::FOURWAY_MAX_PARAMS + 3];
    const uint16_t got = _board.line_read(in, want);
    debug("ESC: BL_ReadBuf %u -> %u", unsigned(want), unsigned(got));
    if (got != want) {
        debug("ESC: short read");
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    if (crc) {
        uint16_t c = 0;
        for (uint16_t i = 0; i < n; i++) {
            c = Parser::crc_bootloader(c, in[i]);
        }
        if (in[n] != uint8_t(c) || in[n + 1] != uint8_t(c >> 8)) {
            debug("ESC: bad CRC");
            _ack = ACK_D_GENERAL_ERROR;
            return false;
        }
    }
    const uint8_t status = in[want - 1];
    if (status != brSUCCESS) {
        debug("ESC: bad ACK 0x%02x", unsigned(status));
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    memcpy(buf, in, n);
    return true;
}

// Polls for one byte, a millisecond apart, and reads at least once even with a timeout of 0. It
// does not touch _ack, so callers judge the answer themselves.
uint8_t HK_EscPassthrough::bl_get_ack(uint32_t timeout_ms)
{
    const uint32_t start_ms = _board.millis();
    for (;;) {
        uint8_t b = 0;
        if (_board.line_read(&b, 1) == 1) {
            return b;
        }
        if (_board.millis() - start_ms >= timeout_ms) {
            return brNONE;
        }
        _board.delay_ms(1);
    }
}

bool HK_EscPassthrough::bl_set_address(uint16_t address)
{
    // 0xFFFF means keep the bootloader's current address, so nothing is sent and the following
    // command carries on from there.
    if (address == 0xFFFF) {
        return true;
    }
    debug("ESC: BL_SendCMDSetAddress 0x%04x", unsigned(address));
    const uint8_t cmd[] = {CMD_SET_ADDRESS, 0x00, uint8_t(address >> 8), uint8_t(address)};
    return bl_send(cmd, sizeof(cmd)) && bl_get_ack(ACK_TIMEOUT_MS) == brSUCCESS;
}

bool HK_EscPassthrough::bl_keep_alive()
{
    const uint8_t cmd[] = {CMD_KEEP_ALIVE, 0x00};
    if (!bl_send(cmd, sizeof(cmd))) {
        return false;
    }
    // A live bootloader rejects this command, so brERRORCOMMAND is the answer that proves the
    // link; even brSUCCESS counts as a failure here.
    if (bl_get_ack(ACK_TIMEOUT_MS) != brERRORCOMMAND) {
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    return true;
}

// The address has to be set first, because the erase command itself names no page.
bool HK_EscPassthrough::bl_page_erase(uint16_t address)
{
    if (!bl_set_address(address)) {
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    const uint8_t cmd[] = {CMD_ERASE_FLASH, 0x01};
    if (!bl_send(cmd, sizeof(cmd))) {
        return false;
    }
    // The budget is 100 ms above the ack timeout, so the ack loop gives up before it runs out.
    Wait wait(_board, ERASE_TIMEOUT_MS + 100);
    if (bl_get_ack(ERASE_TIMEOUT_MS) != brSUCCESS) {
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    return true;
}

// No answer is awaited and a failed send is ignored. It indexes _esc with _chan unchecked, so the
// caller must have selected a valid channel.
void HK_EscPassthrough::bl_restart()
{
    const uint8_t cmd[] = {RestartBootloader, 0x00};
    (void)bl_send(cmd, sizeof(cmd));
    _esc[_chan].info[0] = 1;
}

// Loads data into the bootloader's buffer in two frames: the size, high byte first (256 is 01 00),
// then the data. A later program or verify command acts on that buffer.
bool HK_EscPassthrough::bl_set_buffer(const uint8_t *buf, uint16_t n)
{
    const uint8_t cmd[] = {CMD_SET_BUFFER, 0x00, uint8_t(n >> 8), uint8_t(n)};
    if (!bl_send(cmd, sizeof(cmd))) {
        return false;
    }
    // Silence is the good answer here, as the bootloader is now waiting for the data. The success
    // path therefore spends the whole 2 ms, and a byte other than brNONE is taken as a refusal.
    const uint8_t early = bl_get_ack(ACK_TIMEOUT_MS);
    if (early != brNONE) {
        debug("ESC: BL_SendCMDSetBuffer ack failed 0x%02x", unsigned(early));
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    if (!bl_send(buf, n)) {
        debug("ESC: BL_SendCMDSetBuffer send failed");
        return false;
    }
    if (bl_get_ack(SET_BUFFER_TIMEOUT_MS) != brSUCCESS) {
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    return true;
}

bool HK_EscPassthrough::bl_read_cmd(uint8_t cmd, uint16_t address, uint8_t *buf, uint16_t n)
{
    if (!bl_set_address(address)) {
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    const uint8_t req[] = {cmd, uint8_t(n)}; // 256 goes as 0
    return bl_send(req, sizeof(req)) && bl_read(buf, n);
}

// Address, data and command must go in this order, since the command frame carries neither address
// nor length. The caller picks the timeout, as EEPROM writes are given longer than flash writes.
bool HK_EscPassthrough::bl_write_cmd(uint8_t cmd, uint16_t address, const uint8_t *buf, uint16_t n,
                                     uint32_t timeout_ms)
{
    if (!bl_set_address(address) || !bl_set_buffer(buf, n)) {
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    const uint8_t req[] = {cmd, 0x01};
    if (!bl_send(req, sizeof(req))) {
        return false;
    }
    Wait wait(_board, timeout_ms + 100);
    if (bl_get_ack(timeout_ms) != brSUCCESS) {
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    return true;
}

// Has the ESC compare its flash with the buffer just loaded, so a mismatch can be told apart from
// a link failure: the first returns ACK_D_VERIFY_ERROR, the second ACK_D_GENERAL_ERROR.
uint8_t HK_EscPassthrough::bl_verify(uint16_t address, const uint8_t *buf, uint16_t n)
{
    if (!bl_set_address(address) || !bl_set_buffer(buf, n)) {
        return ACK_D_GENERAL_ERROR;
    }
    const uint8_t req[] = {CMD_VERIFY_FLASH_ARM, 0x01};
    if (!bl_send(req, sizeof(req))) {
        return ACK_D_GENERAL_ERROR;
    }
    switch (bl_get_ack(SET_BUFFER_TIMEOUT_MS)) {
    case brSUCCESS:
        return ACK_OK;
    case brERRORVERIFY:
        return ACK_D_VERIFY_ERROR;
    default:
        return ACK_D_GENERAL_ERROR;
    }
}

// Identifies the bootloader of the ESC in _chan and caches the result, so repeated calls cost
// nothing until something clears connected or mode.
bool HK_EscPassthrough::bl_connect()
{
    Esc &esc = _esc[_chan];
    if (esc.connected && esc.mode != IM_NONE) {
        debug("ESC: Using cached interface 0x%x for %u", unsigned(esc.mode), unsigned(_chan));
        return true;
    }
    debug("ESC: BL_ConnectEx %u/%u at %u", unsigned(_chan), unsigned(_settings.num_motors),
          unsigned(_settings.motor_map[_chan]));
    esc.connected = false;
    // With no mode set, known_mode() is false and the greeting goes out bare. A failed attempt
    // also leaves the ESC marked as unknown.
    esc.mode = IM_NONE;
    uint8_t info[BOOT_INFO_LEN] = {};
    if (!bl_send(BOOT_INIT, sizeof(BOOT_INIT)) ||
        _board.line_read(info, BOOT_INFO_LEN) != BOOT_INFO_LEN || memcmp(info, "471", 3) != 0) {
        _ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    // Bytes 4 and 5 form the signature, high byte first: E8 B1 gives 0xE8B1, a SiLabs part. The
    // info bytes below hold it low byte first.
    const uint16_t sig = uint16_t((info[4] << 8) | info[5]);
    esc.info[0] = info[5];
    esc.info[1] = info[4];
    esc.info[2] = info[3];
    if (listed(ATMEL_SIGNATURES, sig)) {
        esc.mode = IM_ATM_BLB;
        debug("ESC: Interface type imATM_BLB");
    } else if (listed(SILABS_SIGNATURES, sig)) {
        esc.mode = IM_SIL_BLB;
        debug("ESC: Interface type imSIL_BLB");
    } else if (info[4] >= 0x01 && info[4] <= 0x8F && info[5] == 0x06) {
        // Reached only when neither list matches: ARM is recognised by a low byte of 06 and a high
        // byte from 01 to 8F, not by a listed signature.
        esc.mode = IM_ARM_BLB;
        debug("ESC: Interface type imARM_BLB");
    } else {
        debug("ESC: Unknown interface type 0x%04x", unsigned(sig));
        _ack = ACK_D_GENERAL_ERROR;
    }
    esc.info[3] = esc.mode;
    esc.connected = esc.mode != IM_NONE;
    return esc.connected;
}

// ---------------------------------------------------------------------
// Connection test.

bool HK_EscPassthrough::run_test_once()
{
    Wait wait(_board, TEST_ATTEMPT_MS);
    // This path does not pass through run_fourway(), so the ack of an earlier command is cleared
    // here.
    _ack = ACK_OK;
    if (!bl_connect()) {
        return false;
    }
    uint8_t buf[256];
    const uint8_t im = _esc[_chan].mode;
    // Atmel needs its own read command and is read from address 0; the other kinds are read at
    // 0x7C00. A length of 256 goes out as 0.
    bool ok = im == IM_ATM_BLB ? bl_read_cmd(CMD_READ_FLASH_ATM, 0x0000, buf, 256)
                               : bl_read_cmd(CMD_READ_FLASH_SIL, 0x7C00, buf, 256);
    if (ok && im == IM_ARM_BLB) {
        ok = bl_read_cmd(CMD_READ_FLASH_SIL, 0xEB00, buf, 16);
        debug("ESC: Prot %u Good %u Bad %u %x %x %x x%x\n", unsigned(buf[0]), unsigned(buf[1]),
              unsigned(buf[2]), unsigned(buf[3]), unsigned(buf[4]), unsigned(buf[5]),
              unsigned(buf[6]));
    }
    // Sent even when a read failed, so the ESC is told to leave its bootloader; the cleared flag
    // then makes the next attempt connect from scratch.
    bl_restart();
    _esc[_chan].connected = false;
    return ok;
}

void HK_EscPassthrough::run_test(uint8_t motor)
{
    // The test takes the ESC off its pulses for seconds: never on the move.
    if (_board.armed() || _board.moving()) {
        console("ESC: Test refused, vehicle armed or moving");
        return;
    }
    // Motors count from 1 here and from 0 in _chan, so with four motors 4 is the last valid number
    // and selects channel index 3. update() passes only values above 0.
    if (motor > _settings.num_motors) {
        console("ESC: bad channel %u", unsigned(motor));
        return;
    }
    console("ESC: Running test on channel %u", unsigned(motor));
    _chan = uint8_t(motor - 1);
    bool passed = false;
    // Stops at the first success, so a working ESC is tested once and a silent one up to five
    // times.
    for (uint8_t i = 0; i < TEST_ATTEMPTS && !passed; i++) {
        passed = run_test_once();
    }
    end_line();
    restore_outputs();
    // With the mode cleared, a later command cannot use what the test found out; the ESC has to be
    // identified again.
    _esc[_chan].mode = IM_NONE;
    console("ESC: Test %s", passed ? "PASSED" : "FAILED");
}
