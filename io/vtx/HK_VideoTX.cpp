/*
 * Holds the transmitter settings in parameters and keeps _current_power, an index into
 * power_levels, in step with VTX_POWER. init() first fits the loaded power to the table. After
 * that change_power() sets both index and parameter, while set_configured_power_mw() writes only
 * the parameter and leaves the index to the next update(). Pit mode is a single bit of the options
 * parameter, which update(), change_power() and set_pitmode() all modify.
 */
#include "io/vtx/HK_VideoTX.hpp"

#include <cmath>
#include <cstddef>

#include "hal/HK_HAL_System.hpp"

HK_VideoTX *HK_VideoTX::_singleton = nullptr;

// Each row ties a name to a field by offset, and its type must match that field's width. The extra
// last row names no field, hence NUM_PARAMS + 1.
const HK_Param::GroupInfo HK_VideoTX::Params::var_info[HK_VideoTX::Params::NUM_PARAMS + 1] = {
    {"ENABLE", offsetof(Params, enabled), {0.0f}, HK_Param::FLAG_ENABLE, 0, HK_PARAM_INT8},
    {"POWER", offsetof(Params, power_mw), {0.0f}, 0, 1, HK_PARAM_INT16},
    {"CHANNEL", offsetof(Params, channel), {0.0f}, 0, 2, HK_PARAM_INT8},
    {"BAND", offsetof(Params, band), {0.0f}, 0, 3, HK_PARAM_INT8},
    {"FREQ", offsetof(Params, freq_mhz), {0.0f}, 0, 4, HK_PARAM_INT16},
    {"OPTIONS", offsetof(Params, options), {0.0f}, 0, 5, HK_PARAM_INT16},
    {"MAX_POWER", offsetof(Params, max_power_mw), {800.0f}, 0, 6, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

// The available rows must stay in ascending mW order: init() takes the row before the first one
// that is too strong, and change_power() spreads the switch over the rows in order. Row 0 must
// stay 0 mW, the fallback for a negative power.
const HK_VideoTX::PowerLevel HK_VideoTX::power_levels[NUM_POWER_LEVELS] = {
    {255, 0, 0, 0, true},     {0, 25, 14, 7, true},     {17, 100, 20, 255, true},
    {1, 200, 23, 16, true},   {18, 400, 26, 255, true}, {2, 500, 27, 25, true},
    {18, 600, 28, 255, true}, {3, 800, 29, 40, true},   {19, 1000, 30, 255, true},
    {255, 0, 0, 255, false},
};

namespace HK {
HK_VideoTX *vtx()
{
    return HK_VideoTX::get_singleton();
}
} // namespace HK

HK_VideoTX::HK_VideoTX()
{
    HK_Param::setup_object_defaults(&_params, Params::var_info);
    if (_singleton != nullptr) {
        HK_HAL::panic("Too many VTXs");
    }
    _singleton = this;
}

HK_VideoTX::~HK_VideoTX()
{
    // Only the registered object clears the pointer.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void HK_VideoTX::init()
{
    if (_initialised) {
        return;
    }
    _initialised = true;
    const int16_t power = _params.power_mw.get();
    if (power < 0) {
        _params.power_mw.set_and_save(0);
        _current_power = 0;
        return;
    }
    for (uint8_t i = 0; i < NUM_POWER_LEVELS; i++) {
        // Stops at the first available level at or above the request. For 300 mW that is 400 mW
        // (index 4), so index 3 is taken and 200 mW is saved.
        if (!power_levels[i].available || power_levels[i].mw < power) {
            continue;
        }
        if (power_levels[i].mw == power) {
            _current_power = i;
        } else if (i > 0) {
            _current_power = uint8_t(i - 1);
            _params.power_mw.set_and_save(int16_t(power_levels[_current_power].mw));
        }
        return;
    }
    // Above every level: the strongest one the table offers.
    uint8_t top = 0;
    for (uint8_t i = 0; i < NUM_POWER_LEVELS; i++) {
        if (power_levels[i].available && power_levels[i].mw >= power_levels[top].mw) {
            top = i;
        }
    }
    _current_power = top;
    _params.power_mw.set_and_save(int16_t(power_levels[top].mw));
}

// Looks up the parameter, not _current_power. A result of 0 means either the 0 mW level or no
// match.
uint8_t HK_VideoTX::find_current_power() const
{
    for (uint8_t i = 0; i < NUM_POWER_LEVELS; i++) {
        if (power_levels[i].available && power_levels[i].mw == _params.power_mw.get()) {
            return i;
        }
    }
    return 0;
}

void HK_VideoTX::update(bool armed)
{
    if (!_params.enabled.get()) {
        return;
    }
    const uint16_t opts = uint16_t(_params.options.get());
    if (opts & (OPT_PITMODE_UNTIL_ARM | OPT_PITMODE_WHEN_DISARMED)) {
        if (armed) {
            // set() without saving, so arming and disarming do not rewrite the stored options.
            _params.options.set(int16_t(opts & ~OPT_PITMODE));
        } else if (opts & OPT_PITMODE_WHEN_DISARMED) {
            _params.options.set(int16_t(opts | OPT_PITMODE));
        }
    }
    // The parameter was changed elsewhere. With 200 mW current, a new 400 moves the index to 4,
    // while 450 matches no row and the parameter is put back to 200.
    if (_params.power_mw.get() != int16_t(power_levels[_current_power].mw)) {
        bool found = false;
        for (uint8_t i = 0; i < NUM_POWER_LEVELS; i++) {
            if (power_levels[i].available && power_levels[i].mw == _params.power_mw.get()) {
                _current_power = i;
                found = true;
                break;
            }
        }
        if (!found) {
            _params.power_mw.set_and_save(int16_t(power_levels[_current_power].mw));
        }
    }
}

void HK_VideoTX::change_power(int8_t position, bool armed)
{
    if (!_params.enabled.get() || position < 0 || position > 5) {
        return;
    }
    uint8_t candidates[NUM_POWER_LEVELS];
    uint8_t n = 0;
    for (uint8_t i = 0; i < NUM_POWER_LEVELS; i++) {
        if (power_levels[i].available && power_levels[i].mw <= _params.max_power_mw.get()) {
            candidates[n++] = i;
        }
    }
    // The table has a 0 mW row, so this happens only with a negative VTX_MAX_POWER.
    if (n == 0) {
        return; // no level to choose: leave the transmitter as it is
    }
    // Spreads six positions over n levels. With the limit at 800 mW, n is 8 and positions 0 to 5
    // give candidates 0, 2, 3, 4, 6 and 7: 0, 100, 200, 400, 600 and 800 mW. With n = 1, position
    // 0 rounds to -1, hence the clamp.
    int32_t chosen = int32_t(roundf(float(position + 1) * float(n) / 6.0f - 1.0f));
    if (chosen < 0) {
        chosen = 0;
    } else if (chosen > n - 1) {
        chosen = n - 1;
    }
    const PowerLevel &level = power_levels[candidates[chosen]];
    const uint16_t opts = uint16_t(_params.options.get());
    if (level.mw == 0) {
        if (!armed && !(opts & OPT_PITMODE)) {
            _params.options.set_and_save(int16_t(opts | OPT_PITMODE));
        }
        // VTX_POWER keeps its last value; while armed, pit mode is left alone too.
        return;
    }
    if (opts & OPT_PITMODE) {
        _params.options.set_and_save(int16_t(opts & ~OPT_PITMODE));
    }
    _current_power = candidates[chosen];
    set_configured_power_mw(level.mw);
}

void HK_VideoTX::set_configured_power_mw(uint16_t mw)
{
    if (_params.power_mw.get() != int16_t(mw)) {
        _params.power_mw.set_and_save(int16_t(mw));
    }
}

void HK_VideoTX::set_band(int8_t band)
{
    // Comparing first means a receiver repeating the same band causes no further saves.
    if (band >= 0 && _params.band.get() != band) {
        _params.band.set_and_save(band);
    }
}

void HK_VideoTX::set_channel(int8_t channel)
{
    if (channel >= 0 && _params.channel.get() != channel) {
        _params.channel.set_and_save(channel);
    }
}

void HK_VideoTX::set_pitmode(bool on)
{
    // The other option bits are kept. With OPT_PITMODE_WHEN_DISARMED set, the next update() of an
    // enabled transmitter sets the bit again from the armed state.
    const uint16_t opts = uint16_t(_params.options.get());
    const uint16_t want = on ? uint16_t(opts | OPT_PITMODE) : uint16_t(opts & ~OPT_PITMODE);
    if (want != opts) {
        _params.options.set_and_save(int16_t(want));
    }
}
