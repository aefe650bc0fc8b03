/*
 * Turns the serial port parameters into configured UARTs and lets drivers find their port by
 * protocol. init opens the console at a fixed rate, then applies the options of each further port
 * and passes it to setup_port, which looks the protocol up in SETUPS and opens, disables,
 * renumbers or hands over the UART. Drivers then use find_serial and find_baudrate, which share
 * one search over _state. A port marked NOT_BEGUN is only prepared here, so its driver opens it.
 * The RC sink must be installed before init, or its port is left alone.
 */
#include "core/mainloop/HK_SerialManager.hpp"

#include "hal/HK_HAL.hpp"

#include <cstddef>

namespace {

HK_SerialManager *serial_singleton = nullptr;

// Baud codes with a rate of their own; every other code up to 2000 means
// thousands of bit/s.
struct BaudCode {
    int32_t code;
    uint32_t rate;
};
// Needed where a code is not simply thousands, such as 57 for 57600 or 921 for 921600. Entries
// like 500 give the same result as the general rule.
const BaudCode BAUD_CODES[] = {
    {1, 1200},     {2, 2400},     {4, 4800},     {9, 9600},       {19, 19200},     {38, 38400},
    {57, 57600},   {100, 100000}, {111, 111100}, {115, 115200},   {230, 230400},   {256, 256000},
    {460, 460800}, {500, 500000}, {921, 921600}, {1500, 1500000}, {2000, 2000000},
};

// What init does with a port, by protocol.
enum class Action : uint8_t {
    // The only action that reaches uart.begin in setup_port; the others return before it, so their
    // buffer sizes are not used.
    BEGIN,     // open the port
    NOT_BEGUN, // leave it for the protocol's driver to open
    DISABLE,   // receive and transmit disabled
    RENUMBER,  // old protocol number: change it to 9, save, do not open
    RC_INPUT,  // hand the UART to the RC protocol decoder
};

enum SetupFlag : uint8_t {
    FORCE_BAUD = 1 << 0,   // baud code value and default forced (not saved)
    DEFAULT_BAUD = 1 << 1, // only the default of the baud code changes
    AT_115200 = 1 << 2,    // opened at 115200 whatever the code
    PARITY_EVEN = 1 << 3,
    TWO_STOP_BITS = 1 << 4,
    UNBUFFERED = 1 << 5, // unbuffered writes
    NO_FLOW_CONTROL = 1 << 6,
};

// One row of the table that setup_port carries out. The baud code goes through map_baudrate like a
// parameter value, so 57 stands for 57600 bit/s.
struct ProtocolSetup {
    int8_t protocol;
    Action action;
    uint8_t flags;
    int16_t baud_code; // with FORCE_BAUD / DEFAULT_BAUD
    uint16_t rx_bytes; // 0: the port's default
    uint16_t tx_bytes;
};

// Searched from the top by protocol number, so the order of rows does not matter as long as each
// number appears once. Numbers without a row, such as 11 or 13, get DEFAULT_SETUP.
const ProtocolSetup SETUPS[] = {
    {-1, Action::DISABLE, 0, 0, 0, 0},
    {0, Action::BEGIN, 0, 0, 128, 256},
    {1, Action::BEGIN, 0, 0, 128, 256},
    {2, Action::BEGIN, 0, 0, 128, 256},
    {3, Action::NOT_BEGUN, FORCE_BAUD, 9, 0, 0},
    {4, Action::NOT_BEGUN, FORCE_BAUD, 57, 0, 0},
    {5, Action::BEGIN, 0, 0, 256, 16},
    {6, Action::BEGIN, 0, 0, 256, 16},
    {7, Action::BEGIN, FORCE_BAUD | AT_115200, 115, 128, 128},
    {8, Action::BEGIN, FORCE_BAUD, 115, 128, 128},
    {9, Action::BEGIN, 0, 0, 0, 0},
    {10, Action::NOT_BEGUN, FORCE_BAUD, 57, 0, 0},
    {12, Action::RENUMBER, 0, 0, 0, 0},
    {14, Action::BEGIN, FORCE_BAUD | UNBUFFERED | NO_FLOW_CONTROL, 115, 128, 128},
    {15, Action::BEGIN, FORCE_BAUD | PARITY_EVEN | TWO_STOP_BITS | UNBUFFERED | NO_FLOW_CONTROL,
     100, 16, 32},
    {16, Action::BEGIN, FORCE_BAUD | NO_FLOW_CONTROL, 115, 30, 30},
    {18, Action::BEGIN, 0, 0, 0, 0},
    {19, Action::BEGIN, UNBUFFERED | NO_FLOW_CONTROL, 0, 128, 128},
    {21, Action::BEGIN, 0, 0, 0, 0},
    {22, Action::BEGIN, 0, 0, 128, 128},
    {23, Action::RC_INPUT, 0, 0, 0, 0},
    {24, Action::BEGIN, DEFAULT_BAUD | NO_FLOW_CONTROL, 115, 512, 16},
    {30, Action::NOT_BEGUN, 0, 0, 0, 0},
    {34, Action::BEGIN, 0, 0, 0, 0},
    {43, Action::BEGIN, 0, 0, 128, 256},
};
// Any protocol not listed: opened at its baud code with the port's sizes.
const ProtocolSetup DEFAULT_SETUP = {0, Action::BEGIN, 0, 0, 0, 0};

const ProtocolSetup &setup_for(int8_t protocol)
{
    for (const ProtocolSetup &s : SETUPS) {
        if (s.protocol == protocol) {
            return s;
        }
    }
    return DEFAULT_SETUP;
}

// The protocols counted as one family when a port is searched, so a driver asking for one of them
// also finds ports set to another.
bool is_mavlink(int8_t p)
{
    return p == HK_SerialManager::SerialProtocol_MAVLink ||
           p == HK_SerialManager::SerialProtocol_MAVLink2 ||
           p == HK_SerialManager::SerialProtocol_MAVLinkHL;
}

bool is_gps(int8_t p)
{
    return p == HK_SerialManager::SerialProtocol_GPS || p == HK_SerialManager::SerialProtocol_GPS2;
}

} // namespace

// Members described by offset; the class is not standard layout, which
// offsetof supports here for plain data members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_SerialManager::var_info[HK_SerialManager::NUM_PARAMS + 1] = {
    {"0_BAUD", offsetof(HK_SerialManager, _state[0].baud), {115.0f}, 0, 0, HK_PARAM_INT32},
    {"0_PROTOCOL", offsetof(HK_SerialManager, _state[0].protocol), {2.0f}, 0, 11, HK_PARAM_INT8},
    {"1_PROTOCOL", offsetof(HK_SerialManager, _state[1].protocol), {2.0f}, 0, 1, HK_PARAM_INT8},
    {"1_BAUD", offsetof(HK_SerialManager, _state[1].baud), {57.0f}, 0, 2, HK_PARAM_INT32},
    {"2_PROTOCOL", offsetof(HK_SerialManager, _state[2].protocol), {2.0f}, 0, 3, HK_PARAM_INT8},
    {"2_BAUD", offsetof(HK_SerialManager, _state[2].baud), {57.0f}, 0, 4, HK_PARAM_INT32},
    {"3_PROTOCOL", offsetof(HK_SerialManager, _state[3].protocol), {5.0f}, 0, 5, HK_PARAM_INT8},
    {"3_BAUD", offsetof(HK_SerialManager, _state[3].baud), {230.0f}, 0, 6, HK_PARAM_INT32},
    {"1_OPTIONS", offsetof(HK_SerialManager, _state[1].options), {0.0f}, 0, 14, HK_PARAM_INT16},
    {"2_OPTIONS", offsetof(HK_SerialManager, _state[2].options), {0.0f}, 0, 15, HK_PARAM_INT16},
    {"3_OPTIONS", offsetof(HK_SerialManager, _state[3].options), {0.0f}, 0, 16, HK_PARAM_INT16},
    {"_PASS1", offsetof(HK_SerialManager, _passthru_port1), {0.0f}, 0, 20, HK_PARAM_INT8},
    {"_PASS2", offsetof(HK_SerialManager, _passthru_port2), {-1.0f}, 0, 21, HK_PARAM_INT8},
    {"_PASSTIMO", offsetof(HK_SerialManager, _passthru_timeout), {15.0f}, 0, 22, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_SerialManager::HK_SerialManager()
{
    HK_Param::setup_object_defaults(this, var_info);
    if (serial_singleton == nullptr) {
        serial_singleton = this;
    }
}

HK_SerialManager::~HK_SerialManager()
{
    if (serial_singleton == this) {
        serial_singleton = nullptr;
    }
}

HK_SerialManager *HK::serialmanager()
{
    return serial_singleton;
}

// Never returns 0, which find_baudrate relies on for its "no port" answer. Examples: 0 gives
// 57600, 57 gives 57600 from the table, 625 gives 625000, and 12500 is above 2000 and is taken as
// plain bit/s.
uint32_t HK_SerialManager::map_baudrate(int32_t rate_code)
{
    if (rate_code <= 0) {
        return 57600;
    }
    for (const BaudCode &b : BAUD_CODES) {
        if (b.code == rate_code) {
            return b.rate;
        }
    }
    if (rate_code <= 2000) {
        return static_cast<uint32_t>(rate_code) * 1000U;
    }
    return static_cast<uint32_t>(rate_code);
}

bool HK_SerialManager::protocol_match(SerialProtocol a, SerialProtocol b)
{
    return a == b || (is_mavlink(a) && is_mavlink(b)) || (is_gps(a) && is_gps(b));
}

// May be called ahead of init to get early output; the flag makes the call from init do nothing
// then. It is set before the driver is looked up, so a missing console is not tried again.
void HK_SerialManager::init_console()
{
    if (_console_started) {
        return;
    }
    _console_started = true;
    HK_HAL::UARTDriver *console = hal.serial(0);
    if (console != nullptr) {
        console->begin(CONSOLE_BAUD, 128, 512);
    }
}

void HK_SerialManager::init()
{
    // A passthrough never survives a reboot.
    _passthru_port2.set_and_save_ifchanged(-1);
    const int8_t console_protocol = _state[0].protocol;
    // Port 0 always carries one of these two protocols after init, so other settings are replaced
    // in memory.
    if (console_protocol != SerialProtocol_MAVLink && console_protocol != SerialProtocol_MAVLink2) {
        _state[0].protocol.set(SerialProtocol_MAVLink2);
    }
    init_console();
    // Starts at 1 because port 0 is already open at CONSOLE_BAUD, whatever its baud parameter
    // says. A port without a UART is passed over, so its parameters are not adjusted either.
    for (uint8_t i = 1; i < NUM_PORTS; i++) {
        UARTState &st = _state[i];
        st.idx = i;
        HK_HAL::UARTDriver *uart = hal.serial(i);
        if (uart == nullptr) {
            continue;
        }
        // A refusal is only reported; the port is still set up below.
        if (!uart->set_options(static_cast<uint16_t>(st.options.get()))) {
            if (hal.console != nullptr) {
                hal.console->printf("Unable to setup options for Serial%u\n", unsigned(i));
            }
        }
        setup_port(st, *uart);
    }
}

void HK_SerialManager::setup_port(UARTState &st, HK_HAL::UARTDriver &uart)
{
    const ProtocolSetup &s = setup_for(st.protocol);
    // Done before the action is chosen, so ports that are not opened here also get their code.
    // Protocol 4 ends up with code 57, and its driver then reads 57600 from find_baudrate.
    if ((s.flags & FORCE_BAUD) != 0) {
        st.baud.set_and_default(s.baud_code);
    }
    // Unlike a forced code, this one gives way to a value the user has configured.
    if ((s.flags & DEFAULT_BAUD) != 0 && !st.baud.configured()) {
        st.baud.set_and_default(s.baud_code);
    }
    switch (s.action) {
    case Action::DISABLE:
        uart.disable_rxtx();
        return;
    case Action::NOT_BEGUN:
        return;
    case Action::RENUMBER:
        // The port stays closed for this start; the saved number selects the row for 9 at the next
        // one, which opens it.
        st.protocol.set_and_save(SerialProtocol_Rangefinder);
        return;
    case Action::RC_INPUT:
        if (_rc_uart_sink != nullptr) {
            _rc_uart_sink(&uart);
        }
        return;
    case Action::BEGIN:
        break;
    }
    const uint32_t baud = (s.flags & AT_115200) != 0 ? 115200U : map_baudrate(st.baud);
    // Protocol 15 shows the whole path: code 100 opens the port at 100000 bit/s with 16 bytes to
    // receive and 32 to send, then even parity, two stop bits, unbuffered writes and no flow
    // control follow.
    uart.begin(baud, s.rx_bytes, s.tx_bytes);
    if ((s.flags & PARITY_EVEN) != 0) {
        uart.configure_parity(2);
    }
    if ((s.flags & TWO_STOP_BITS) != 0) {
        uart.set_stop_bits(2);
    }
    if ((s.flags & UNBUFFERED) != 0) {
        uart.set_unbuffered_writes(true);
    }
    if ((s.flags & NO_FLOW_CONTROL) != 0) {
        uart.set_flow_control(HK_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    }
}

// Counts matching ports in port order, starting at instance 0. With protocols 2, 2, 2 and 5 on
// ports 0 to 3, instance 1 of protocol 2 is port 1. Families match as a whole, so changing a port
// to a related protocol does not shift the numbering.
const HK_SerialManager::UARTState *HK_SerialManager::find_protocol_instance(SerialProtocol protocol,
                                                                            uint8_t instance) const
{
    uint8_t found = 0;
    for (const UARTState &st : _state) {
        if (protocol_match(protocol, static_cast<SerialProtocol>(st.protocol.get()))) {
            if (found == instance) {
                return &st;
            }
            found++;
        }
    }
    return nullptr;
}

HK_HAL::UARTDriver *HK_SerialManager::find_serial(SerialProtocol protocol, uint8_t instance) const
{
    const UARTState *st = find_protocol_instance(protocol, instance);
    if (st == nullptr) {
        return nullptr;
    }
    // The port number is the entry's position in _state, so the pointer must come from that array.
    const uint8_t port = static_cast<uint8_t>(st - _state);
    // Can still be null when the parameters name a port the board does not provide; have_serial
    // looks at the parameters alone and returns true in that case.
    HK_HAL::UARTDriver *uart = hal.serial(port);
    if (uart != nullptr) {
        (void)uart->set_options(static_cast<uint16_t>(st->options.get()));
    }
    return uart;
}

bool HK_SerialManager::have_serial(SerialProtocol protocol, uint8_t instance) const
{
    return find_protocol_instance(protocol, instance) != nullptr;
}

uint32_t HK_SerialManager::find_baudrate(SerialProtocol protocol, uint8_t instance) const
{
    const UARTState *st = find_protocol_instance(protocol, instance);
    // Reads the parameter at the time of the call, including a code that setup_port forced.
    return st == nullptr ? 0 : map_baudrate(st->baud);
}

HK_HAL::UARTDriver *HK_SerialManager::get_serial_by_id(uint8_t id) const
{
    return id < NUM_PORTS ? hal.serial(id) : nullptr;
}

// All checks come before the first output is written, so the arguments are unchanged when it
// returns false. Port 2 defaults to -1 and init puts it back there, which keeps passthrough off
// until it is set again.
bool HK_SerialManager::get_passthru(HK_HAL::UARTDriver *&port1, HK_HAL::UARTDriver *&port2,
                                    uint8_t &timeout_s, uint32_t &baud1, uint32_t &baud2) const
{
    const int8_t p1 = _passthru_port1;
    const int8_t p2 = _passthru_port2;
    // Negative numbers are ruled out first, because the casts below would turn -1 into 255.
    if (p1 < 0 || p2 < 0 || p1 >= NUM_PORTS || p2 >= NUM_PORTS) {
        return false;
    }
    HK_HAL::UARTDriver *u1 = get_serial_by_id(static_cast<uint8_t>(p1));
    HK_HAL::UARTDriver *u2 = get_serial_by_id(static_cast<uint8_t>(p2));
    if (u1 == nullptr || u2 == nullptr) {
        return false;
    }
    port1 = u1;
    port2 = u2;
    baud1 = map_baudrate(_state[p1].baud);
    baud2 = map_baudrate(_state[p2].baud);
    // A negative timeout becomes 0 instead of wrapping to a large unsigned value.
    timeout_s = static_cast<uint8_t>(_passthru_timeout < 0 ? 0 : _passthru_timeout.get());
    return true;
}
