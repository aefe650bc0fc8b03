/*
 * Frames SRXL2 packets from the port and leaves their meaning to the srxl library, which answers
 * through the free functions at the end. A packet goes from process_byte to frame_complete and
 * srxlParsePacket; channel data comes back through capture_scaled_input and is then reported. The
 * callbacks carry no object pointer, so they reach the decoder through g_instance. The library
 * starts either on a receiver's handshake or, when SRXL2 is the one protocol enabled, from
 * process_handshake after a wait.
 */
#include "io/rcprotocol/HK_RCProtocol_SRXL2.hpp"

#include "hal/UARTDriver.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"
#include "platform/srxl2/srxl2.hpp"

namespace {
constexpr uint8_t DEVICE_ID_AFTER_RECEIVER = 0x31; // answering a receiver's handshake
constexpr uint8_t DEVICE_ID_OWN_HANDSHAKE = 0x30;  // announcing ourselves
constexpr uint8_t DEVICE_PRIORITY = 20;
constexpr uint32_t HANDSHAKE_WAIT_MS = 250;
constexpr uint32_t RUN_PERIOD_MS = 50;
constexpr uint32_t REPLY_WINDOW_US = 2000;
// Longer than the largest frame (80 bytes, 7 ms at 115200 baud) plus the
// port's 1 ms receive batching; shorter than the 11 ms frame period.
constexpr uint32_t PARTIAL_TIMEOUT_US = 10000;
// Compared for equality with the whole protocol mask, so one more enabled protocol is enough to
// keep process_handshake from touching the port.
constexpr uint32_t SRXL2_ONLY_MASK = 1U << (HK_RCProtocol::SRXL2 + 1);
constexpr uint8_t BIND_TYPE_DSMX_11MS = 0xB2;

HK_RCProtocol_SRXL2 *g_instance = nullptr;
} // namespace

HK_RCProtocol_SRXL2 *HK_RCProtocol_SRXL2::get_singleton()
{
    return g_instance;
}

HK_RCProtocol_SRXL2::HK_RCProtocol_SRXL2(HK_RCProtocol &frontend) : HK_RCProtocol_Backend(frontend)
{
    if (g_instance != nullptr) {
        services().panic("Duplicate SRXL2 handler\n");
    }
    g_instance = this;
}

HK_RCProtocol_SRXL2::~HK_RCProtocol_SRXL2()
{
    g_instance = nullptr;
}

// Must succeed before the library is run or given packets; callers test _library_ready first, so
// it is done once per decoder.
void HK_RCProtocol_SRXL2::init_library(uint8_t device_id)
{
    if (!srxlInitDevice(device_id, DEVICE_PRIORITY, 0, device_id)) {
        services().panic("Failed to initialize SRXL2 device\n");
    }
    if (!srxlInitBus(0, 0, 0)) {
        services().panic("Failed to initialize SRXL2 bus\n");
    }
    _library_ready = true;
}

void HK_RCProtocol_SRXL2::process_byte(uint8_t byte, uint32_t baud)
{
    if (baud != 115200) {
        return;
    }
    const uint32_t now_us = services().micros();
    // A frame cut short would otherwise swallow the start of the next one.
    if (_ofs > 0 && now_us - _frame_start_us > PARTIAL_TIMEOUT_US) {
        _ofs = 0;
    }
    if (_ofs == 0) {
        _frame_start_us = now_us;
        if (byte != SRXL_START) {
            return;
        }
        _frame_len = 0;
    }
    _buf[_ofs++] = byte;
    // The third byte is the length of the whole packet, header included. It is checked here,
    // before it decides how much of _buf is filled.
    if (_ofs == 3) {
        _frame_len = byte;
        if (_frame_len > MAX_FRAME_BYTES || _frame_len < 3) {
            _ofs = 0;
            return;
        }
    }
    if (_ofs >= 3 && _ofs == _frame_len) {
        frame_complete();
        _ofs = 0;
    } else if (_ofs >= MAX_FRAME_BYTES) {
        _ofs = 0;
    }
}

void HK_RCProtocol_SRXL2::frame_complete()
{
    const uint32_t now_ms = services().millis();
    log_data(HK_RCProtocol::SRXL2, services().micros(), _buf, _frame_len);
    // Until the library is ready, packets other than a handshake are dropped. The handshake that
    // starts it is also parsed below, so the library sees it.
    if (!_library_ready) {
        if (_buf[1] != SRXL_HANDSHAKE_ID) {
            return;
        }
        init_library(DEVICE_ID_AFTER_RECEIVER);
        _last_handshake_ms = now_ms;
    }
    // The parse sets this flag again through capture_scaled_input when the packet holds channel
    // data, so other packets cause no report.
    _channels_new = false;
    (void)srxlParsePacket(0, _buf, _frame_len);
    if (_channels_new) {
        add_input(MAX_RCIN_CHANNELS, _values, _in_failsafe, _rssi);
    }
    // A received packet counts as a run, so update() calls srxlRun only after more than 50 ms
    // without one.
    _last_run_ms = now_ms;
}

void HK_RCProtocol_SRXL2::update()
{
    if (!_library_ready) {
        return;
    }
    const uint32_t now_ms = services().millis();
    const uint32_t elapsed = now_ms - _last_run_ms;
    if (elapsed > RUN_PERIOD_MS) {
        // The library takes a 16-bit signed time; the cap keeps a long pause from overflowing it.
        srxlRun(0, int16_t(elapsed > 1000 ? 1000 : elapsed));
        _last_run_ms = now_ms;
    }
}

void HK_RCProtocol_SRXL2::process_handshake(uint32_t baud)
{
    // Clearing both flags makes a later return to these conditions open the port and wait again.
    if (baud != 115200 || services().rc_protocols() != SRXL2_ONLY_MASK) {
        _handshake_started = false;
        _handshake_run = false;
        return;
    }
    HK_HAL::UARTDriver *uart = _frontend.get_added_uart();
    const uint32_t now_ms = services().millis();
    // The first call only opens the port and starts the wait. A receiver that speaks first within
    // these 250 ms starts the library in frame_complete with the other device ID.
    if (!_handshake_started) {
        _handshake_started = true;
        _handshake_start_ms = now_ms;
        if (uart != nullptr) {
            uart->begin(115200);
            uart->set_flow_control(HK_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
            (void)uart->set_unbuffered_writes(true);
        }
        return;
    }
    if (now_ms - _handshake_start_ms < HANDSHAKE_WAIT_MS) {
        return;
    }
    if (!_library_ready) {
        init_library(DEVICE_ID_OWN_HANDSHAKE);
    }
    // The first run comes as soon as the wait ends. Later ones need both stamps to be over 50 ms
    // old, so arriving packets hold them back.
    if (!_handshake_run ||
        (now_ms - _last_run_ms > RUN_PERIOD_MS && now_ms - _last_handshake_ms > RUN_PERIOD_MS)) {
        // These packets answer nothing, so send_on_uart would drop them as late. The flag lifts
        // that limit just for this call.
        _forcing = true;
        srxlRun(0, int16_t(RUN_PERIOD_MS));
        _forcing = false;
        _handshake_run = true;
        _last_handshake_ms = now_ms;
    }
}

void HK_RCProtocol_SRXL2::start_bind()
{
    if (_library_ready) {
        (void)srxlEnterBind(BIND_TYPE_DSMX_11MS, true);
    }
}

void HK_RCProtocol_SRXL2::change_baud_rate(uint32_t baud)
{
    HK_HAL::UARTDriver *uart = _frontend.get_added_uart();
    if (uart == nullptr) {
        return;
    }
    // Flow control and unbuffered writes are set again after each begin(), as in
    // process_handshake.
    uart->begin(baud);
    uart->set_flow_control(HK_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    (void)uart->set_unbuffered_writes(true);
}

void HK_RCProtocol_SRXL2::send_on_uart(const uint8_t *bytes, uint8_t length)
{
    HK_HAL::UARTDriver *uart = _frontend.get_added_uart();
    if (uart == nullptr) {
        return;
    }
    // A reply later than 2000 µs after the last received byte is dropped, not queued. This also
    // applies to what srxlRun sends from update().
    if (!_forcing && _frontend.added_uart_rx_age_us() > REPLY_WINDOW_US) {
        return;
    }
    (void)uart->write(bytes, length);
}

// Called from inside the library's parse; it only stores the values, and frame_complete reports
// them once the parse returns.
void HK_RCProtocol_SRXL2::capture_scaled_input(const SrxlChannelData &data, bool in_failsafe)
{
    _in_failsafe = in_failsafe;
    // A negative RSSI leaves the previous one in place. Percent is scaled to 0..255: 50 gives 127
    // and 100 gives 255.
    if (data.rssi >= 0) {
        _rssi = int16_t(data.rssi * 255 / 100);
    }
    for (uint8_t i = 0; i < MAX_RCIN_CHANNELS; i++) {
        // 16-bit protocol units to µs: 0 is 903 µs, 65535 is about 2097 µs
        const uint32_t us = ((uint32_t(data.values[i]) >> 5) * 1194U >> 11) + 903U;
        // The first three channels change places: input 0 goes to slot 2, input 1 to slot 0 and
        // input 2 to slot 1. The rest keep their index.
        uint8_t slot = i;
        if (i < 3) {
            static const uint8_t ORDER[3] = {2, 0, 1};
            slot = ORDER[i];
        }
        _values[slot] = uint16_t(us);
    }
    _channels_new = true;
}

void HK_RCProtocol_SRXL2::on_vtx(const SrxlVtxData &vtx)
{
    configure_vtx(vtx.band, vtx.channel, vtx.power, vtx.pit);
}

// The library's callbacks, for the one instance.
void srxlChangeBaudRate(uint8_t uart, uint32_t baud)
{
    (void)uart;
    if (g_instance != nullptr) {
        g_instance->change_baud_rate(baud);
    }
}

void srxlSendOnUart(uint8_t uart, const uint8_t *bytes, uint8_t length)
{
    (void)uart;
    if (g_instance != nullptr) {
        g_instance->send_on_uart(bytes, length);
    }
}

void srxlReceivedChannelData(const SrxlChannelData *data, bool is_failsafe)
{
    // data is read only during this call; the values are copied into the decoder.
    if (g_instance != nullptr && data != nullptr) {
        g_instance->capture_scaled_input(*data, is_failsafe);
    }
}

bool srxlOnBind(uint8_t bind_type, uint32_t unique_id)
{
    (void)bind_type;
    (void)unique_id;
    return true;
}

void srxlOnVtx(const SrxlVtxData *vtx)
{
    if (g_instance != nullptr && vtx != nullptr) {
        g_instance->on_vtx(*vtx);
    }
}

void srxlFillTelemetry(uint8_t payload[SRXL_TELEM_PAYLOAD])
{
    (void)payload;
}
