/*
 * Keeps UTC as an offset from the monotonic microsecond clock and answers time queries from it.
 * set_utc_usec filters an offered time by rank, parameter mask, range and direction, then
 * publishes offset and source under a sequence count. Readers go through read_state, which retries
 * until it holds a consistent pair; get_utc_usec builds on it, and the time-of-day queries build
 * on that. The first object built is the one HK::rtc() returns until it is destroyed.
 */
#include "core/mainloop/HK_RTC.hpp"

#include "hal/HK_HAL.hpp"

#include <cstddef>

namespace {

HK_RTC *rtc_singleton = nullptr;

constexpr uint64_t MS_PER_SECOND = 1000;
constexpr uint64_t MS_PER_MINUTE = 60 * MS_PER_SECOND;
constexpr uint64_t MS_PER_HOUR = 60 * MS_PER_MINUTE;
constexpr uint64_t MS_PER_DAY = 24 * MS_PER_HOUR;

} // namespace

// Members described by offset; the class is not standard layout, which
// offsetof supports here for plain data members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_RTC::var_info[HK_RTC::NUM_PARAMS + 1] = {
    {"_TYPES", offsetof(HK_RTC, _types), {1.0f}, 0, 1, HK_PARAM_INT8},
    {"_TZ_MIN", offsetof(HK_RTC, _tz_min), {0.0f}, 0, 2, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_RTC::HK_RTC()
{
    HK_Param::setup_object_defaults(this, var_info);
    if (rtc_singleton == nullptr) {
        rtc_singleton = this;
    }
}

HK_RTC::~HK_RTC()
{
    if (rtc_singleton == this) {
        rtc_singleton = nullptr;
    }
}

HK_RTC *HK::rtc()
{
    return rtc_singleton;
}

// An odd count means a write was in progress, a changed count that one fell in between; either way
// the copies are discarded and read again. Counts of 4 before and 5 after force a retry, 6 and 6
// end the loop.
void HK_RTC::read_state(int64_t &offset_usec, uint8_t &source) const
{
    uint32_t before;
    uint32_t after;
    do {
        before = _sequence.load(std::memory_order_acquire);
        const uint32_t lo = _offset_lo.load(std::memory_order_relaxed);
        const uint32_t hi = _offset_hi.load(std::memory_order_relaxed);
        source = _source.load(std::memory_order_relaxed);
        offset_usec = static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
        // Keeps the relaxed field loads above from moving past the second count read; otherwise a
        // mixed pair could pass the comparison.
        std::atomic_thread_fence(std::memory_order_acquire);
        after = _sequence.load(std::memory_order_relaxed);
    } while ((before & 1U) != 0 || before != after);
}

HK_RTC::source_type HK_RTC::source() const
{
    int64_t offset;
    uint8_t src;
    read_state(offset, src);
    return static_cast<source_type>(src);
}

void HK_RTC::set_utc_usec(uint64_t time_utc_usec, source_type type)
{
    int64_t old_offset;
    uint8_t old_source;
    read_state(old_offset, old_source);

    // With source 2 in place, 1 or 0 gets through; once 0 is stored nothing does. SOURCE_NONE is
    // refused even while the clock is unset, since 3 >= 3.
    if (type >= old_source) {
        return; // each source once, and only a better one may replace it
    }
    if (type >= 8 || (static_cast<uint8_t>(_types.get()) & (1U << type)) == 0) {
        return;
    }
    if (time_utc_usec < UTC_MIN_USEC || time_utc_usec >= UTC_MAX_USEC) {
        return;
    }
    // Signed, so it can be compared with the stored offset. At 5,000,000 µs after start, a UTC of
    // 1,700,000,000,000,000 gives 1,699,999,995,000,000.
    const int64_t offset =
        static_cast<int64_t>(time_utc_usec) - static_cast<int64_t>(HK_HAL::micros64());
    // Both offsets refer to the same monotonic clock, so comparing them compares the resulting UTC
    // times. While the source is none the stored offset stands for no time and sets no lower
    // limit.
    if (old_source != SOURCE_NONE && offset < old_offset) {
        return; // time never runs backwards
    }
    if (_writer.test_and_set(std::memory_order_acquire)) {
        return; // another setter is storing a time; this offer is dropped
    }
    const uint32_t seq = _sequence.load(std::memory_order_relaxed);
    // The count turns odd before a field changes, and the release fence keeps the field stores
    // behind it. The final release store makes the even count visible only after the fields: from
    // 4, it is 5 during the write and 6 after.
    _sequence.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const uint64_t bits = static_cast<uint64_t>(offset);
    _offset_lo.store(static_cast<uint32_t>(bits), std::memory_order_relaxed);
    _offset_hi.store(static_cast<uint32_t>(bits >> 32), std::memory_order_relaxed);
    _source.store(type, std::memory_order_relaxed);
    _sequence.store(seq + 2, std::memory_order_release);
    _writer.clear(std::memory_order_release);

    if (type != SOURCE_HW && hal.util != nullptr) {
        hal.util->set_hw_rtc(time_utc_usec);
    }
    // Runs after the new state is published, so a hook that reads this clock already gets the new
    // time.
    if (_signing_hook != nullptr) {
        _signing_hook(time_utc_usec);
    }
}

bool HK_RTC::get_utc_usec(uint64_t &usec) const
{
    int64_t offset;
    uint8_t src;
    read_state(offset, src);
    if (src == SOURCE_NONE) {
        return false;
    }
    // The unsigned sum wraps modulo 2^64, so a negative offset also gives the right result.
    usec = HK_HAL::micros64() + static_cast<uint64_t>(offset);
    return true;
}

// Each remainder drops the larger units and each division the smaller ones, so whole days vanish:
// 90061007 ms gives 1 h, 1 min, 1 s and 7 ms.
void HK_RTC::clock_ms_to_hms_fields(uint64_t time_ms, uint8_t &hour, uint8_t &min, uint8_t &sec,
                                    uint16_t &ms)
{
    ms = static_cast<uint16_t>(time_ms % MS_PER_SECOND);
    sec = static_cast<uint8_t>((time_ms % MS_PER_MINUTE) / MS_PER_SECOND);
    min = static_cast<uint8_t>((time_ms % MS_PER_HOUR) / MS_PER_MINUTE);
    hour = static_cast<uint8_t>((time_ms % MS_PER_DAY) / MS_PER_HOUR);
}

bool HK_RTC::get_system_clock_utc(uint8_t &hour, uint8_t &min, uint8_t &sec, uint16_t &ms) const
{
    uint64_t usec;
    if (!get_utc_usec(usec)) {
        return false;
    }
    clock_ms_to_hms_fields(usec / 1000U, hour, min, sec, ms);
    return true;
}

// The largest given field sets the repeat period, and the differences from there down are summed.
// With min 30, sec 0, ms 0 and any hour at 14:45:10.250, the sum is -250 - 10000 - 900000 =
// -910250; adding one hour gives 2689750 ms, which ends at 15:30:00.
uint32_t HK_RTC::get_time_utc(int32_t hour, int32_t min, int32_t sec, int32_t ms) const
{
    // Rank of the largest given field and the period at which it repeats.
    struct Field {
        int32_t value;
        int32_t period_ms;
    };
    const Field fields[] = {
        {hour, static_cast<int32_t>(MS_PER_DAY)},
        {min, static_cast<int32_t>(MS_PER_HOUR)},
        {sec, static_cast<int32_t>(MS_PER_MINUTE)},
        {ms, static_cast<int32_t>(MS_PER_SECOND)},
    };
    uint8_t largest = 0; // 4 hours, 3 minutes, 2 seconds, 1 ms, 0 none
    int32_t period_ms = 0;
    for (uint8_t i = 0; i < 4; i++) {
        if (fields[i].value != -1) {
            largest = static_cast<uint8_t>(4 - i);
            period_ms = fields[i].period_ms;
            break;
        }
    }
    if (largest == 0) {
        return 0;
    }
    uint8_t now_hour, now_min, now_sec;
    uint16_t now_ms;
    if (!get_system_clock_utc(now_hour, now_min, now_sec, now_ms)) {
        return 0;
    }
    int32_t delay_ms = ms - now_ms;
    if (largest >= 2) {
        delay_ms += (sec - now_sec) * 1000;
    }
    if (largest >= 3) {
        delay_ms += (min - now_min) * 60000;
    }
    if (largest == 4) {
        delay_ms += (hour - now_hour) * 3600000;
    }
    if (delay_ms < 0) {
        delay_ms += period_ms;
    }
    return static_cast<uint32_t>(delay_ms);
}
