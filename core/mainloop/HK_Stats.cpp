/*
 * Running totals are held in RAM and copied to the parameters by flush(), so storage is not
 * written on each tick. Time is taken from the millisecond clock in whole seconds, with a mark
 * recording how far it has been counted. init() has to come before update(): it loads the stored
 * totals, and without it a flush would overwrite them with counts that began at zero. It also
 * fills _reset_copy, which update() compares with the parameter to notice a reset request.
 */
#include "core/mainloop/HK_Stats.hpp"

#include "core/mainloop/HK_RTC.hpp"
#include "hal/HK_HAL.hpp"

#include <cstddef>

namespace {
HK_Stats *stats_singleton = nullptr;
}

// The members are described by their offsets; the class is not standard
// layout, which offsetof supports here for plain data members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_Stats::var_info[HK_Stats::NUM_PARAMS + 1] = {
    {"_BOOTCNT", offsetof(HK_Stats, _bootcount), {0.0f}, 0, 0, HK_PARAM_INT16},
    {"_FLTTIME", offsetof(HK_Stats, _flttime), {0.0f}, 0, 1, HK_PARAM_INT32},
    {"_RUNTIME", offsetof(HK_Stats, _runtime), {0.0f}, 0, 2, HK_PARAM_INT32},
    {"_RESET", offsetof(HK_Stats, _reset), {1.0f}, 0, 3, HK_PARAM_INT32},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_Stats::HK_Stats()
{
    HK_Param::setup_object_defaults(this, var_info);
    if (stats_singleton == nullptr) {
        stats_singleton = this;
    }
}

HK_Stats::~HK_Stats()
{
    if (stats_singleton == this) {
        stats_singleton = nullptr;
    }
}

HK_Stats *HK::stats()
{
    return stats_singleton;
}

void HK_Stats::copy_variables_from_parameters()
{
    _flight_time_s = static_cast<uint32_t>(_flttime.get());
    _run_time_s = static_cast<uint32_t>(_runtime.get());
    _reset_copy = static_cast<uint32_t>(_reset.get());
}

void HK_Stats::init()
{
    _bootcount.set_and_save(static_cast<int16_t>(_bootcount.get() + 1));
    copy_variables_from_parameters();
}

void HK_Stats::update_flighttime()
{
    if (_flying_since_ms == 0) {
        return;
    }
    // With 2700 ms since the mark, 2 s are added and the mark moves on by 2000 ms, leaving 700 ms,
    // so frequent calls do not lose time.
    const uint64_t s = (HK_HAL::millis64() - _flying_since_ms) / 1000U;
    _flight_time_s += static_cast<uint32_t>(s);
    _flying_since_ms += s * 1000U; // the part of a second left counts next time
}

void HK_Stats::update_runtime()
{
    const uint64_t s = (HK_HAL::millis64() - _runtime_counted_to_ms) / 1000U;
    _run_time_s += static_cast<uint32_t>(s);
    _runtime_counted_to_ms += s * 1000U;
}

void HK_Stats::flush()
{
    _flttime.set_and_save_ifchanged(static_cast<int32_t>(_flight_time_s));
    _runtime.set_and_save_ifchanged(static_cast<int32_t>(_run_time_s));
}

void HK_Stats::update()
{
    const uint64_t now_ms = HK_HAL::millis64();
    if (now_ms - _last_flush_ms > FLUSH_INTERVAL_MS) {
        update_flighttime();
        update_runtime();
        flush();
        _last_flush_ms = now_ms;
    }
    if (static_cast<uint32_t>(_reset.get()) != _reset_copy || _reset.get() == 0) {
        // A request by writing 0 leaves this boot counted as the first; a change to another value
        // leaves the count at 0.
        _bootcount.set_and_save_ifchanged(_reset.get() == 0 ? 1 : 0);
        _flttime.set_and_save_ifchanged(0);
        _runtime.set_and_save_ifchanged(0);
        uint32_t stamp_s = 0;
        uint64_t utc_usec;
        if (HK::rtc() != nullptr && HK::rtc()->get_utc_usec(utc_usec)) {
            stamp_s = static_cast<uint32_t>(utc_usec / 1000000U) - UNIX_TO_2016_S;
        }
        _reset.set_and_save_ifchanged(static_cast<int32_t>(stamp_s));
        // Clears the RAM totals too, or the next flush would restore the old ones, and records the
        // new stamp so that it is not taken for another request.
        copy_variables_from_parameters();
    }
}

void HK_Stats::set_flying(bool flying)
{
    if (flying) {
        if (_flying_since_ms == 0) {
            _flying_since_ms = HK_HAL::millis64();
        }
    } else {
        // Must run before the mark is cleared, since it counts from it.
        update_flighttime();
        _flying_since_ms = 0;
    }
}
