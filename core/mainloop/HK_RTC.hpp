#pragma once
// HK_RTC: the system's UTC time, kept as a signed 64-bit offset from the
// board's monotonic microsecond clock (UTC = micros64() + offset).
//
// Three sources may set it: the GPS front end (source 0, best), a ground
// station's time message (1) and the board's hardware clock at start-up
// (2). Each source is accepted at most once, only a better-ranked source
// can replace the one that set the clock, and the clock never runs
// backwards. Readers are the log back end (file dates), the ground-station
// time message, the usage statistics and timed mission delays.
//
// A time is accepted only between 2022-01-01 and 2100-01-01 UTC. The upper
// bound keeps one wild receiver or ground-station time from fixing the
// clock decades ahead until reboot, and from raising the links' saved
// signing timestamps so far that correctly signed peers are locked out.
//
// Context: set_utc_usec from the main thread (GPS update, ground-station
// messages, start-up); readers from any thread. Readers always see the
// offset and source of one accepted setting, never a half-written offset.

#include "core/param/HK_ParamT.hpp"

#include <atomic>
#include <cstdint>

class HK_RTC {
public:
    // Sources, lower is better.
    enum source_type : uint8_t {
        SOURCE_GPS = 0,
        SOURCE_MAVLINK_SYSTEM_TIME = 1,
        SOURCE_HW = 2,
        SOURCE_NONE = 3,
    };

    // Earliest accepted time: 2022-01-01 00:00:00 UTC, in µs since 1970.
    static constexpr uint64_t UTC_MIN_USEC = 1640995200000000ULL;
    // First refused time: 2100-01-01 00:00:00 UTC, in µs since 1970.
    static constexpr uint64_t UTC_MAX_USEC = 4102444800000000ULL;

    // Parameters (group BRD_RTC of the board configuration).
    // _TYPES: bit n allows source n to set the clock; default 1 (GPS only).
    HK_Int8 _types;
    // _TZ_MIN: time-zone offset in minutes, -720..840; stored, not used.
    HK_Int16 _tz_min;
    // Group table; defaults are applied at construction.
    static const HK_Param::GroupInfo var_info[];
    static constexpr uint8_t NUM_PARAMS = 2;

    // Called after a new time was accepted with that time in µs since 1970;
    // the ground-station link raises its signing timestamps there.
    typedef void (*signing_hook_fn)(uint64_t utc_usec);

    // Starts unset (source none); the first object becomes the singleton.
    HK_RTC();
    // Gives up the singleton when it holds it (the firmware's object is
    // never destroyed; shorter-lived ones are).
    ~HK_RTC();
    HK_RTC(const HK_RTC &) = delete;
    HK_RTC &operator=(const HK_RTC &) = delete;

    // Offers a UTC time (µs since 1970-01-01) from `type`. Silently refused
    // unless type ranks better than the current source, bit `type` of
    // _TYPES is set, the time lies in [UTC_MIN_USEC, UTC_MAX_USEC) and the
    // new offset is not smaller than the current one. When accepted: the
    // offset and source are stored, the board's hardware clock is set
    // (except for source 2, which came from it) and the signing hook runs.
    void set_utc_usec(uint64_t time_utc_usec, source_type type);

    // UTC now in µs since 1970; false (usec untouched) while unset.
    bool get_utc_usec(uint64_t &usec) const;

    // The source that set the clock (SOURCE_NONE while unset).
    source_type source() const;

    // Time of day of a UTC time given in ms.
    static void clock_ms_to_hms_fields(uint64_t time_ms, uint8_t &hour, uint8_t &min, uint8_t &sec,
                                       uint16_t &ms);

    // Current UTC time of day; false while unset.
    bool get_system_clock_utc(uint8_t &hour, uint8_t &min, uint8_t &sec, uint16_t &ms) const;

    // Milliseconds from now to the next moment whose UTC time of day matches
    // the given fields; -1 in a field means any value. 0 when all four are
    // -1 or the clock is unset.
    uint32_t get_time_utc(int32_t hour, int32_t min, int32_t sec, int32_t ms) const;

    // Installs the hook run after each accepted time (null removes it).
    // Init only.
    void set_signing_hook(signing_hook_fn fn) { _signing_hook = fn; }

private:
    void read_state(int64_t &offset_usec, uint8_t &source) const;

    // Offset and source change together under a sequence count: odd while a
    // write is in progress, so readers retry (the 64-bit offset is not
    // written in one access on the chip).
    std::atomic<uint32_t> _sequence{0};
    std::atomic_flag _writer = ATOMIC_FLAG_INIT;
    std::atomic<uint32_t> _offset_lo{0};
    std::atomic<uint32_t> _offset_hi{0};
    std::atomic<uint8_t> _source{SOURCE_NONE};
    signing_hook_fn _signing_hook = nullptr;
};

namespace HK {
// The clock singleton; null before the first HK_RTC is built.
HK_RTC *rtc();
} // namespace HK
