/*
 * Feeds receiver pulses and serial bytes to the enabled RC decoders until one has produced enough
 * frames to be locked, then gives further input to that decoder alone unless a renewed search is
 * due. new_input() drives the cycle: it polls the added serial port, updates the decoders, takes
 * in DroneCAN frames and hands out the new-frame flag. The detected protocol, the time of the last
 * frame and whether the lock came from bytes are shared by these paths, and should_search()
 * decides from them whether to look for another protocol. init() must run first, since the decoder
 * slots are null until then.
 */
#include "io/rcprotocol/HK_RCProtocol.hpp"

#include "hal/UARTDriver.hpp"
#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"
#include "io/rcprotocol/HK_RCProtocol_CRSF.hpp"
#include "io/rcprotocol/HK_RCProtocol_DSM.hpp"
#include "io/rcprotocol/HK_RCProtocol_DroneCAN.hpp"
#include "io/rcprotocol/HK_RCProtocol_FPort.hpp"
#include "io/rcprotocol/HK_RCProtocol_FPort2.hpp"
#include "io/rcprotocol/HK_RCProtocol_GHST.hpp"
#include "io/rcprotocol/HK_RCProtocol_IBUS.hpp"
#include "io/rcprotocol/HK_RCProtocol_PPMSum.hpp"
#include "io/rcprotocol/HK_RCProtocol_SBUS.hpp"
#include "io/rcprotocol/HK_RCProtocol_SRXL.hpp"
#include "io/rcprotocol/HK_RCProtocol_SRXL2.hpp"
#include "io/rcprotocol/HK_RCProtocol_ST24.hpp"
#include "io/rcprotocol/HK_RCProtocol_SUMD.hpp"

#include <new>

namespace {

// A scan step, and the re-open of a silent locked port, come after this long.
constexpr uint32_t CONFIG_HOLD_MS = 1000;
// With RC_OPTIONS bit 10, a lock is given up after this long without frames.
constexpr uint32_t SEARCH_GAP_MS = 200;
constexpr uint32_t OPTION_KEEP_SEARCHING = 1U << 10;
// The one port option bit changed here; open_added_uart() keeps the others as they are.
constexpr uint16_t UART_OPTION_RXINV = 0x1;
constexpr uint16_t PORT_BUFFER_BYTES = 128;
// Bounds the work of one poll; bytes beyond this stay in the port's buffer for the next call.
constexpr uint16_t MAX_BYTES_PER_POLL = 255;

// Indexed by protocol number, so the order must follow rcprotocol_t. SBUS and SBUS_NI share one
// text and cannot be told apart by name.
const char *const PROTOCOL_NAMES[HK_RCProtocol::NONE] = {
    "PPM",  "IBUS", "SBUS",  "SBUS",   "DSM",      "SUMD",     "SRXL", "SRXL2",
    "CRSF", "ST24", "FPORT", "FPORT2", "FastSBUS", "DroneCAN", "GHST",
};

} // namespace

// The scan walks these entries in order and wraps around. The baud of the open entry is also
// passed to the decoders with each byte.
const HK_RCProtocol::SerialConfig HK_RCProtocol::SERIAL_CONFIGS[NUM_SERIAL_CONFIGS] = {
    {115200, 0, 1, false},  // IBUS, DSM, SUMD, SRXL, ST24, FPort, SRXL2
    {115200, 0, 1, true},   // the same receivers inverted
    {100000, 2, 2, true},   // SBUS
    {200000, 2, 2, true},   // FastSBUS
    {416666, 0, 1, false},  // CRSF, GHST
    {2000000, 0, 1, false}, // CRSF at its fast rate
};

// The decoders belong to this object; deleting a slot that is still null does nothing.
HK_RCProtocol::~HK_RCProtocol()
{
    for (HK_RCProtocol_Backend *&b : _backends) {
        delete b;
        b = nullptr;
    }
}

// Each decoder goes into the slot of its protocol number, so the search order follows the enum and
// not the order of creation here. A failed allocation leaves a null slot, which is why the users
// of _backends check for null.
void HK_RCProtocol::init()
{
    if (_backends[PPM] != nullptr) {
        return; // made once; a second init keeps them
    }
    _backends[PPM] = new (std::nothrow) HK_RCProtocol_PPMSum(*this);
    _backends[IBUS] = new (std::nothrow) HK_RCProtocol_IBUS(*this);
    _backends[SBUS] = new (std::nothrow) HK_RCProtocol_SBUS(*this, true, 100000);
    _backends[FASTSBUS] = new (std::nothrow) HK_RCProtocol_SBUS(*this, true, 200000);
    _backends[DSM] = new (std::nothrow) HK_RCProtocol_DSM(*this);
    _backends[SUMD] = new (std::nothrow) HK_RCProtocol_SUMD(*this);
    _backends[SRXL] = new (std::nothrow) HK_RCProtocol_SRXL(*this);
    _backends[SBUS_NI] = new (std::nothrow) HK_RCProtocol_SBUS(*this, false, 100000);
    _backends[SRXL2] = new (std::nothrow) HK_RCProtocol_SRXL2(*this);
    _backends[CRSF] = new (std::nothrow) HK_RCProtocol_CRSF(*this);
    _backends[FPORT2] = new (std::nothrow) HK_RCProtocol_FPort2(*this, true);
    _backends[ST24] = new (std::nothrow) HK_RCProtocol_ST24(*this);
    _backends[FPORT] = new (std::nothrow) HK_RCProtocol_FPort(*this, true);
    _backends[DRONECAN] = new (std::nothrow) HK_RCProtocol_DroneCAN(*this);
    _backends[GHST] = new (std::nothrow) HK_RCProtocol_GHST(*this);
}

// The downcast holds because init() puts only this type into the DRONECAN slot; before init() the
// result is null.
HK_RCProtocol_DroneCAN *HK_RCProtocol::dronecan() const
{
    return static_cast<HK_RCProtocol_DroneCAN *>(_backends[DRONECAN]);
}

const char *HK_RCProtocol::protocol_name_from_protocol(uint8_t protocol)
{
    return protocol < NONE ? PROTOCOL_NAMES[protocol] : nullptr;
}

// Protocols listed here must deliver three frames before they can lock; for the others the first
// frame is enough.
bool HK_RCProtocol::requires_3_frames(uint8_t p)
{
    switch (p) {
    case PPM:
    case SBUS:
    case SBUS_NI:
    case DSM:
    case CRSF:
    case FPORT:
    case FPORT2:
    case FASTSBUS:
        return true;
    default:
        return false;
    }
}

bool HK_RCProtocol::protocol_enabled(rcprotocol_t p) const
{
    // Bit 0 enables everything. Otherwise protocol p has bit p+1: CRSF is 8, so a mask of 512 (bit
    // 9) enables it alone.
    return (_mask & 1U) != 0 || (p < NONE && (_mask & (1U << (p + 1))) != 0);
}

void HK_RCProtocol::refresh_mask()
{
    _mask = _services.rc_protocols();
    // A lock ends as soon as its protocol is disabled in the parameter, so a change takes effect
    // with the next pulse, byte or port poll.
    if (_detected_protocol != NONE && !protocol_enabled(rcprotocol_t(_detected_protocol))) {
        _detected_protocol = NONE;
    }
}

bool HK_RCProtocol::should_search(uint32_t now_ms) const
{
    if (_detected_protocol != NONE && (_services.rc_options() & OPTION_KEEP_SEARCHING) == 0) {
        return false;
    }
    // Unsigned subtraction survives the wrap of the clock: a last frame at 0xFFFFFFF0 and a time
    // of 0xB8 give 200 ms, which starts the search.
    return now_ms - _last_frame_ms >= SEARCH_GAP_MS;
}

// new_frame tells whether the winning frame also counted as valid input. A failsafe frame can
// therefore win the lock without being reported as new input.
void HK_RCProtocol::lock(uint8_t p, bool from_bytes, bool new_frame, uint32_t now_ms)
{
    _new_frame_flag = new_frame;
    const bool was_bytes = _detected_with_bytes;
    _detected_protocol = p;
    // The winner's input so far is accounted for by new_frame; without
    // this its next byte or pulse would report the same frame again.
    if (_backends[p] != nullptr) {
        (void)_backends[p]->new_input();
    }
    // The winner is cleared too, so in a later search a protocol that needs three frames has to
    // deliver three more.
    for (HK_RCProtocol_Backend *b : _backends) {
        if (b != nullptr) {
            b->reset_frame_count();
        }
    }
    _last_frame_ms = now_ms;
    _detected_with_bytes = from_bytes;
    // The previous origin was saved above because the member is already overwritten here. Pulse
    // capture is switched off only on the change from pulses to bytes.
    if (from_bytes && !was_bytes) {
        _services.pulse_input_enable(false);
    }
}

void HK_RCProtocol::process_pulse(uint32_t width_high_us, uint32_t width_low_us)
{
    refresh_mask();
    const uint32_t now_ms = _services.millis();
    // While a lock holds, input from the other source is dropped: pulses are ignored under a byte
    // lock, and process_byte() ignores bytes under a pulse lock.
    if (_detected_protocol != NONE && !should_search(now_ms)) {
        if (_detected_with_bytes) {
            return;
        }
        HK_RCProtocol_Backend *b = _backends[_detected_protocol];
        if (b == nullptr) {
            return;
        }
        b->process_pulse(width_high_us, width_low_us);
        // Only valid input moves _last_frame_ms. Failsafe frames that do not count as input let
        // the search gap run out when RC_OPTIONS bit 10 is set.
        if (b->new_input()) {
            _new_frame_flag = true;
            _last_frame_ms = now_ms;
        }
        return;
    }
    for (uint8_t p = 0; p < NONE; p++) {
        HK_RCProtocol_Backend *b = _backends[p];
        if (b == nullptr || !protocol_enabled(rcprotocol_t(p))) {
            continue;
        }
        const uint32_t frames_before = b->get_frame_count();
        const uint32_t inputs_before = b->get_valid_input_count();
        b->process_pulse(width_high_us, width_low_us);
        const uint32_t frames = b->get_frame_count();
        // A decoder can win only on the call that raises its count: SBUS locks when going from 2
        // to 3, SUMD from 0 to 1. If two would finish on the same pulse, the lower protocol number
        // wins.
        if (frames != frames_before && (!requires_3_frames(p) || frames >= 3)) {
            lock(p, false, b->get_valid_input_count() != inputs_before, now_ms);
            return;
        }
    }
}

// Works as process_pulse() does, but locks with from_bytes set, which keeps check_added_uart()
// reading the port after the search ends.
void HK_RCProtocol::process_byte(uint8_t byte, uint32_t baud)
{
    refresh_mask();
    const uint32_t now_ms = _services.millis();
    if (_detected_protocol != NONE && !should_search(now_ms)) {
        if (!_detected_with_bytes) {
            return;
        }
        HK_RCProtocol_Backend *b = _backends[_detected_protocol];
        if (b == nullptr) {
            return;
        }
        b->process_byte(byte, baud);
        if (b->new_input()) {
            _new_frame_flag = true;
            _last_frame_ms = now_ms;
        }
        return;
    }
    for (uint8_t p = 0; p < NONE; p++) {
        HK_RCProtocol_Backend *b = _backends[p];
        if (b == nullptr || !protocol_enabled(rcprotocol_t(p))) {
            continue;
        }
        const uint32_t frames_before = b->get_frame_count();
        const uint32_t inputs_before = b->get_valid_input_count();
        b->process_byte(byte, baud);
        const uint32_t frames = b->get_frame_count();
        if (frames != frames_before && (!requires_3_frames(p) || frames >= 3)) {
            lock(p, true, b->get_valid_input_count() != inputs_before, now_ms);
            return;
        }
    }
}

void HK_RCProtocol::process_handshake(uint32_t baud)
{
    // Handshakes stop for good after the first lock, because _last_frame_ms stays set even when
    // refresh_mask() drops the protocol.
    if (_detected_protocol != NONE || _last_frame_ms != 0) {
        return;
    }
    refresh_mask();
    for (HK_RCProtocol_Backend *b : _backends) {
        if (b != nullptr) {
            b->process_handshake(baud);
        }
    }
}

void HK_RCProtocol::add_uart(HK_HAL::UARTDriver *uart)
{
    _added.uart = uart;
    if (uart != nullptr) {
        uart->set_flow_control(HK_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    }
}

uint32_t HK_RCProtocol::added_uart_rx_age_us()
{
    if (_added.uart == nullptr) {
        return UINT32_MAX;
    }
    const uint64_t last_us = _added.uart->receive_time_constraint_us(1);
    const uint64_t now_us = _services.micros64();
    // A zero stamp means no byte yet and gives the largest age; a stamp ahead of the clock gives 0
    // instead of a huge wrapped difference. Stamps of 1000000 and now 1002500 give 2500.
    if (last_us == 0 || last_us > now_us) {
        return last_us == 0 ? UINT32_MAX : 0;
    }
    const uint64_t age = now_us - last_us;
    return age > UINT32_MAX ? UINT32_MAX : uint32_t(age);
}

// Parity, stop bits and inversion are set before begin() starts the port at the entry's baud.
void HK_RCProtocol::open_added_uart()
{
    const SerialConfig &c = SERIAL_CONFIGS[_added.config_index];
    HK_HAL::UARTDriver *uart = _added.uart;
    uart->configure_parity(c.parity);
    uart->set_stop_bits(c.stop_bits);
    const uint16_t options = uart->get_options();
    (void)uart->set_options(c.invert_rx ? uint16_t(options | UART_OPTION_RXINV)
                                        : uint16_t(options & ~UART_OPTION_RXINV));
    uart->begin(c.baud, PORT_BUFFER_BYTES, PORT_BUFFER_BYTES);
}

void HK_RCProtocol::check_added_uart()
{
    if (_added.uart == nullptr) {
        return;
    }
    const uint32_t now_ms = _services.millis();
    const bool searching = should_search(now_ms);
    // With a lock from pulses or DroneCAN and no search due, the port is left alone.
    if (!searching && !_detected_with_bytes) {
        return;
    }
    if (!_added.opened) {
        _added.opened = true;
        // The hold time counts from the opening, so each configuration gets its full second to
        // produce frames.
        _added.last_config_change_ms = now_ms;
        open_added_uart();
    }
    refresh_mask();
    const uint32_t baud = SERIAL_CONFIGS[_added.config_index].baud;
    process_handshake(baud);
    uint32_t n = _added.uart->available();
    if (n > MAX_BYTES_PER_POLL) {
        n = MAX_BYTES_PER_POLL;
    }
    for (uint32_t i = 0; i < n; i++) {
        const int16_t b = _added.uart->read();
        if (b < 0) {
            break;
        }
        process_byte(uint8_t(b), baud);
    }
    if (searching) {
        // Only the index moves here; the next poll opens the port with it. Six entries of just
        // over a second each make a full round take somewhat more than six seconds.
        if (now_ms - _added.last_config_change_ms > CONFIG_HOLD_MS) {
            _added.config_index = uint8_t((_added.config_index + 1) % NUM_SERIAL_CONFIGS);
            _added.opened = false;
        }
    } else if (_detected_protocol != NONE && _backends[_detected_protocol] != nullptr &&
               !_backends[_detected_protocol]->is_rx_active() &&
               now_ms - _added.last_config_change_ms > CONFIG_HOLD_MS) {
        // A locked port that has gone quiet is opened again with the same configuration, at most
        // about once a second.
        _added.last_config_change_ms = now_ms;
        _added.opened = false;
    }
}

bool HK_RCProtocol::new_input()
{
    check_added_uart();
    // All decoders are updated, not just the locked one.
    for (HK_RCProtocol_Backend *b : _backends) {
        if (b != nullptr) {
            b->update();
        }
    }
    const uint32_t now_ms = _services.millis();
    HK_RCProtocol_Backend *can = _backends[DRONECAN];
    if (can != nullptr) {
        // DroneCAN frames do not pass through process_pulse() or process_byte(), so the search is
        // repeated here. One frame is enough to lock, but new input is reported only from the next
        // valid frame on.
        if (_detected_protocol != DRONECAN && should_search(now_ms) && protocol_enabled(DRONECAN)) {
            // Failsafe messages count for the lock, as frames do elsewhere.
            if (can->get_frame_count() != 0) {
                lock(DRONECAN, false, false, now_ms);
            }
        } else if (_detected_protocol == DRONECAN && can->new_input()) {
            _new_frame_flag = true;
            _last_frame_ms = now_ms;
        }
    }
    // Reading clears the flag, so several frames arriving between two calls are reported once.
    const bool ret = _new_frame_flag;
    _new_frame_flag = false;
    return ret;
}

uint8_t HK_RCProtocol::num_channels() const
{
    return _detected_protocol < NONE && _backends[_detected_protocol]
               ? _backends[_detected_protocol]->num_channels()
               : 0;
}

// Without a locked decoder the caller's values are left untouched.
void HK_RCProtocol::read(uint16_t *values, uint8_t n) const
{
    if (_detected_protocol < NONE && _backends[_detected_protocol] != nullptr) {
        _backends[_detected_protocol]->read(values, n);
    }
}

int16_t HK_RCProtocol::get_RSSI() const
{
    return _detected_protocol < NONE && _backends[_detected_protocol]
               ? _backends[_detected_protocol]->get_RSSI()
               : -1;
}

int16_t HK_RCProtocol::get_rx_link_quality() const
{
    return _detected_protocol < NONE && _backends[_detected_protocol]
               ? _backends[_detected_protocol]->get_rx_link_quality()
               : -1;
}

// Binding is offered to every decoder, since it may be wanted before any protocol is locked.
void HK_RCProtocol::start_bind()
{
    for (HK_RCProtocol_Backend *b : _backends) {
        if (b != nullptr) {
            b->start_bind();
        }
    }
}
