#pragma once
// HK_Stats: lifetime usage counters kept in parameters so that they survive
// power cycles: boots (STAT_BOOTCNT), accumulated time with the motors
// active (STAT_FLTTIME, s), accumulated run time (STAT_RUNTIME, s) and the
// UTC time of the last reset of these counters (STAT_RESET, s since
// 2016-01-01; writing 0 asks for a reset).
//
// init() counts the boot; the vehicle's 1 Hz statistics task calls
// set_flying() with the motors' state and then update(), which writes the
// counters to storage every 30 s and serves reset requests.
//
// Context: main thread only; the counters are not shared with other
// threads, so no lock is taken.

#include "core/param/HK_ParamT.hpp"

#include <cstdint>

class HK_Stats {
public:
    // Seconds from 1970-01-01 to 2016-01-01, the epoch of STAT_RESET.
    static constexpr uint32_t UNIX_TO_2016_S = 1451606400U;
    // How often the counters are written to storage, ms.
    static constexpr uint16_t FLUSH_INTERVAL_MS = 30000;

    HK_Int16 _bootcount; // STAT_BOOTCNT, boots
    HK_Int32 _flttime;   // STAT_FLTTIME, s
    HK_Int32 _runtime;   // STAT_RUNTIME, s
    HK_Int32 _reset;     // STAT_RESET, s since 2016-01-01; 0 asks for a reset
    // Group table (prefix "STAT"); defaults are applied at construction.
    static const HK_Param::GroupInfo var_info[];
    static constexpr uint8_t NUM_PARAMS = 4;

    // The first instance becomes the singleton.
    HK_Stats();
    // Gives up the singleton when it holds it (the firmware's object is
    // never destroyed; shorter-lived ones are).
    ~HK_Stats();
    HK_Stats(const HK_Stats &) = delete;
    HK_Stats &operator=(const HK_Stats &) = delete;

    // Counts this boot (always saved) and takes the stored counters. Once,
    // after the parameters are loaded.
    void init();
    // The 1 Hz task body: every 30 s brings flight and run time up to date
    // and saves them (only when changed); when STAT_RESET was changed or is
    // 0, clears the counters and stamps STAT_RESET with the UTC time (0
    // while the clock is unset, so the clearing repeats until it is set).
    void update();
    // Starts counting flight time when flying and not yet counting; stops
    // (dropping the part of a second not yet counted) when not flying.
    void set_flying(bool flying);

    // Flight and run time counted so far, s.
    uint32_t flight_time_s() const { return _flight_time_s; }
    uint32_t run_time_s() const { return _run_time_s; }

private:
    void update_flighttime();
    void update_runtime();
    void flush();
    void copy_variables_from_parameters();

    uint32_t _flight_time_s = 0;
    uint32_t _run_time_s = 0;
    uint32_t _reset_copy = 0;
    uint64_t _last_flush_ms = 0;
    uint64_t _flying_since_ms = 0; // 0: not flying
    uint64_t _runtime_counted_to_ms = 0;
};

namespace HK {
HK_Stats *stats();
} // namespace HK
