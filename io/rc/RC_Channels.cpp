/*
 * Runs the channels as one set. read_input() takes a receiver frame or new overrides into each
 * existing channel, after which read_mode_switch() and read_aux_all() act on the pulses it left.
 * init() has to come before the first read_input(), because it assigns the index by which a
 * channel reads the receiver. The channels in turn reach their shared options, timeout and
 * receiver through the singleton registered here. channel() may return null, so the loops check
 * each pointer.
 */
#include "io/rc/RC_Channels.hpp"

#include "core/logger/HK_Logger.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/RCInput.hpp"

#include <cfloat>
#include <cstddef>
#include <cstring>

RC_Channels *RC_Channels::_singleton = nullptr;

RC_Channels *rc()
{
    return RC_Channels::get_singleton();
}

RC_Channels::RC_Channels()
{
    if (_singleton != nullptr) {
        HK_HAL::panic("RC_Channels must be singleton");
    }
    _singleton = this;
    // The derivation's table holds these (RC_CHANNELS_PARAMS); their
    // defaults are set here so that a bare set has them too.
    _override_timeout.set_default(3.0f);
    _options.set_default(32);
    _protocols.set_default(1);
}

RC_Channels::~RC_Channels()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// Without an instance this gives 1, the same value the constructor sets as default.
uint32_t RC_Channels::enabled_protocols()
{
    return _singleton != nullptr ? uint32_t(_singleton->_protocols.get()) : 1U;
}

uint32_t RC_Channels::options_now()
{
    return _singleton != nullptr ? uint32_t(_singleton->_options.get()) : 0U;
}

// Seconds to milliseconds, with the special cases has_override() expects: 3.0 gives 3000, zero
// gives 0 (overrides never active), and a negative value gives UINT32_MAX (no expiry). A positive
// value under 0.001 truncates to 0.
uint32_t RC_Channels::override_timeout_ms() const
{
    const float t = _override_timeout.get();
    if (t >= FLT_EPSILON) {
        return uint32_t(t * 1000.0f);
    }
    if (t > -FLT_EPSILON) {
        return 0;
    }
    return UINT32_MAX;
}

void RC_Channels::init()
{
    // Indices are assigned in a pass of their own, so they are all in place before a start-up
    // function runs or reports its channel number.
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        if (RC_Channel *c = channel(i)) {
            c->_ch_in = i;
        }
    }
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        if (RC_Channel *c = channel(i)) {
            c->init_aux();
        }
    }
    reset_mode_switch();
}

// Returns false when there is nothing new or no channel took a value. A pass caused by overrides
// alone also re-reads the receiver for the channels without one.
bool RC_Channels::read_input()
{
    if (_receiver != nullptr && _receiver->new_input()) {
        _has_had_rc_receiver = true;
    } else if (!_has_new_overrides) {
        return false;
    }
    _has_new_overrides = false;
    _last_update_ms = HK_HAL::millis();
    bool any = false;
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        if (RC_Channel *c = channel(i)) {
            // update() stands first because || would skip it once any is true, leaving the
            // remaining channels with old pulses.
            any = c->update() || any;
        }
    }
    return any;
}

void RC_Channels::read_mode_switch()
{
    if (!has_valid_input()) {
        return;
    }
    if (RC_Channel *c = flight_mode_channel()) {
        c->read_mode_switch();
    }
}

void RC_Channels::read_aux_all()
{
    if (!has_valid_input()) {
        return;
    }
    bool fired = false;
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        if (RC_Channel *c = channel(i)) {
            // As in read_input(), the call comes first so that one fired switch does not stop the
            // others from being read.
            fired = c->read_aux() || fired;
        }
    }
    if (fired) {
        write_rcin_records();
    }
}

// The number counts from 1, so 5 selects channel(4). Zero or an out-of-range number means there is
// no mode channel.
RC_Channel *RC_Channels::flight_mode_channel()
{
    const int8_t n = flight_mode_channel_number();
    if (n < 1 || n > int8_t(NUM_RC_CHANNELS)) {
        return nullptr;
    }
    return channel(uint8_t(n - 1));
}

// Both uses would share the channel's one debounce state, so whichever read came first would
// consume the change.
bool RC_Channels::flight_mode_channel_conflicts_with_rc_option()
{
    RC_Channel *c = flight_mode_channel();
    return c != nullptr && c->option_value() != 0;
}

void RC_Channels::reset_mode_switch()
{
    if (RC_Channel *c = flight_mode_channel()) {
        c->reset_mode_switch();
    }
}

void RC_Channels::set_override(uint8_t ch, int16_t pulse_us, uint32_t time_ms)
{
    // A pulse of 0 passes this test and releases the channel's override.
    if (ch >= NUM_RC_CHANNELS || pulse_us < 0) {
        return;
    }
    if (RC_Channel *c = channel(ch)) {
        c->set_override(uint16_t(pulse_us), time_ms);
    }
}

void RC_Channels::clear_overrides()
{
    // Clearing is no input: the channels take the receiver's values with
    // its next frame. Counting it as input made a silent receiver's last
    // frame read as fresh, so the radio failsafe that clears the overrides
    // ended itself at once.
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        if (RC_Channel *c = channel(i)) {
            c->clear_override();
        }
    }
}

// Bit 0 is the first channel: live overrides on the first and third give 5. Expired ones are left
// out, as has_override() checks the age.
uint16_t RC_Channels::get_override_mask()
{
    uint16_t mask = 0;
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        RC_Channel *c = channel(i);
        if (c != nullptr && c->has_override()) {
            mask = uint16_t(mask | 1U << i);
        }
    }
    return mask;
}

bool RC_Channels::has_active_overrides()
{
    return get_override_mask() != 0;
}

// Forbidding overrides also drops those in force; allowing them again does not bring them back.
void RC_Channels::set_overrides_allowed(bool allowed)
{
    _overrides_allowed = allowed;
    if (!allowed) {
        clear_overrides();
    }
}

// chans must hold count entries. Those beyond NUM_RC_CHANNELS stay 0, and the return value is
// count itself.
uint8_t RC_Channels::get_radio_in(uint16_t *chans, uint8_t count)
{
    memset(chans, 0, count * sizeof(chans[0]));
    const uint8_t n = count < NUM_RC_CHANNELS ? count : NUM_RC_CHANNELS;
    for (uint8_t i = 0; i < n; i++) {
        RC_Channel *c = channel(i);
        chans[i] = c != nullptr ? uint16_t(c->get_radio_in()) : 0;
    }
    return count;
}

uint8_t RC_Channels::get_valid_channel_count()
{
    if (_receiver == nullptr) {
        return 0;
    }
    const uint8_t n = _receiver->num_channels();
    return n < NUM_RC_CHANNELS ? n : NUM_RC_CHANNELS;
}

int16_t RC_Channels::get_receiver_rssi()
{
    return _receiver != nullptr ? _receiver->get_rssi() : -1;
}

int16_t RC_Channels::get_receiver_link_quality()
{
    return _receiver != nullptr ? _receiver->get_rx_link_quality() : -1;
}

void RC_Channels::receiver_bind(int dsm_mode)
{
    if (_receiver != nullptr) {
        (void)_receiver->rc_bind(dsm_mode);
    }
}

// With duplicates the lowest channel wins.
RC_Channel *RC_Channels::find_channel_for_option(uint16_t function)
{
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        RC_Channel *c = channel(i);
        if (c != nullptr && c->option_value() == function) {
            return c;
        }
    }
    return nullptr;
}

bool RC_Channels::duplicate_options_exist()
{
    // Options are stored as int16: count those in 1..255 only, so a
    // negative or large value is never used as an index.
    uint8_t seen[256] = {};
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        RC_Channel *c = channel(i);
        if (c == nullptr) {
            continue;
        }
        const int16_t option = c->_option.get();
        if (option <= 0 || option >= 256) {
            continue;
        }
        // Returns at the second use, so the 8-bit counters cannot overflow.
        if (++seen[option] > 1) {
            return true;
        }
    }
    return false;
}

// Changes every channel that has the old number and stores the new one.
void RC_Channels::convert_options(uint16_t old_option, uint16_t new_option)
{
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        RC_Channel *c = channel(i);
        if (c != nullptr && c->option_value() == old_option) {
            c->_option.set_and_save(int16_t(new_option));
        }
    }
}

void RC_Channels::write_rcin_records()
{
    HK_Logger *logger = HK::logger();
    if (logger == nullptr) {
        return;
    }
    uint16_t values[NUM_RC_CHANNELS];
    (void)get_radio_in(values, NUM_RC_CHANNELS);
    // Bit 0 is valid input and bit 1 the radio failsafe.
    const uint8_t flags = uint8_t((has_valid_input() ? 1U : 0U) | (in_rc_failsafe() ? 2U : 0U));
    logger->Write_RCIN(values, get_override_mask(), flags);
}
