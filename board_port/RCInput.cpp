/*
 * Moves receiver pulses into the decoder and keeps the newest decoded frame for readers on other
 * threads. _timer_tick() drains the captured pulses, asks the decoder for a frame and copies it
 * out under _rcin_mutex. The two read() calls take the same lock, and new_input() compares
 * timestamps under it. Until init() has run, these calls report nothing and the tick does nothing.
 */
#include "board_port/RCInput.hpp"

#include "hal/Util.hpp"

#include <cstring>

namespace ChibiOS {

namespace {

const stm32::ioline_t RCIN_LINE = stm32::PAL_LINE(stm32::PORT_B, 5);
constexpr uint8_t SOURCE_PULSES = 2;
constexpr uint8_t SOURCE_SERIAL = 3;

} // namespace

void RCInput::init()
{
    _decoder.init();
    _sig_reader.attach_capture_timer(&stm32::ICUD3, RCIN_LINE);
    _pulse_input_enabled = true;
    _init = true;
}

bool RCInput::new_input()
{
    if (!_init) {
        return false;
    }
    _rcin_mutex.take_blocking();
    // Asking uses up the news: a second call before the next frame returns false, and several
    // frames between two calls count as one.
    const bool changed = _last_read_us != _rcin_timestamp_last_signal_us;
    _last_read_us = _rcin_timestamp_last_signal_us;
    _rcin_mutex.give();
    return changed;
}

uint8_t RCInput::num_channels()
{
    return _init ? _num_channels : 0;
}

uint16_t RCInput::read(uint8_t ch)
{
    if (!_init) {
        return 0;
    }
    _rcin_mutex.take_blocking();
    const uint8_t n = _num_channels < MAX_CHANNELS ? _num_channels : MAX_CHANNELS;
    const uint16_t v = ch < n ? _rc_values[ch] : 0;
    _rcin_mutex.give();
    return v;
}

uint8_t RCInput::read(uint16_t *periods, uint8_t len)
{
    if (!_init || periods == nullptr) {
        return 0;
    }
    if (len > MAX_CHANNELS) {
        len = MAX_CHANNELS;
    }
    _rcin_mutex.take_blocking();
    // Copies len entries whatever the frame held: with 8 channels received and len 16, entries 8
    // to 15 are 0 or left from a longer frame, and 16 is returned.
    memcpy(periods, _rc_values, len * sizeof(periods[0]));
    _rcin_mutex.give();
    return len;
}

bool RCInput::rc_bind(int dsm_mode)
{
    (void)dsm_mode;
    _decoder.start_bind();
    return true;
}

void RCInput::pulse_input_enable(bool enable)
{
    _pulse_input_enabled = enable;
    if (!enable) {
        _sig_reader.disable();
    }
}

void RCInput::_timer_tick()
{
    if (!_init) {
        return;
    }
    if (_pulse_input_enabled) {
        uint32_t s0 = 0, s1 = 0;
        while (_sig_reader.read(s0, s1)) {
            _decoder.process_pulse(s0, s1);
        }
    }
    if (_decoder.new_input()) {
        _rcin_mutex.take_blocking();
        // The low 32 bits wrap about every 71.6 minutes; new_input() only tests for a difference,
        // so the wrap does not upset it.
        _rcin_timestamp_last_signal_us = uint32_t(port_micros64());
        uint8_t n = _decoder.num_channels();
        n = n < MAX_CHANNELS ? n : MAX_CHANNELS;
        _num_channels = n;
        _decoder.read(_rc_values, n);
        _rssi = _decoder.get_RSSI();
        _rx_link_quality = _decoder.get_rx_link_quality();
        _rcin_mutex.give();
    }
    const char *name = _decoder.protocol_name();
    const uint8_t source = _decoder.locked_from_serial() ? SOURCE_SERIAL : SOURCE_PULSES;
    const bool new_name = name && (_last_protocol == nullptr || strcmp(name, _last_protocol) != 0);
    // Reports a change of name or of source, so the same protocol moving from pulses to serial is
    // announced again.
    if (name && (new_name || source != _last_source)) {
        _last_protocol = name;
        _last_source = source;
        char msg[48];
        HK_HAL::Util::snprintf(msg, sizeof(msg), "RCInput: decoding %s(%u)", name,
                               unsigned(source));
        _services.send_text(7, msg);
    }
}

} // namespace ChibiOS
