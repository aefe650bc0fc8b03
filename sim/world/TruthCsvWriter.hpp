// Writes the ground truth to a CSV file, one row per recorded step, for
// plotting a run or comparing it with the firmware's logs.
//
// Attach with World::set_recorder(). Columns (header row first): time_s,
// lat_deg, lon_deg, alt_m, pn_m, pe_m, pd_m, vn_m_s, ve_m_s, vd_m_s,
// roll_deg, pitch_deg, yaw_deg, gx_rad_s, gy_rad_s, gz_rad_s, ax_m_s2,
// ay_m_s2, az_m_s2, mx_gauss, my_gauss, mz_gauss, pressure_pa,
// temperature_c, wind_n_m_s, wind_e_m_s, wheel_l_m_s, wheel_r_m_s,
// collided, and boot_us (the board's boot time in µs, the clock of the
// log's TimeUS) when a boot clock is set. Rows are buffered by stdio; a write error stops the
// writer and is kept for error().
#pragma once

#include "sim/world/GroundTruth.hpp"

#include <cstdio>
#include <string>

namespace sim {

class TruthCsvWriter final : public TruthRecorder {
public:
    TruthCsvWriter() = default;
    ~TruthCsvWriter() override;
    TruthCsvWriter(const TruthCsvWriter &) = delete;
    TruthCsvWriter &operator=(const TruthCsvWriter &) = delete;

    // Creates (or truncates) path and writes the header. every_n >= 1 keeps
    // one step in every_n (at 1 kHz, 10 gives 100 rows a second). Returns
    // false with a message in error when the file cannot be written or
    // every_n is 0; the writer then records nothing.
    [[nodiscard]] bool open(const std::string &path, unsigned every_n, std::string &error);

    // Flushes and closes. Returns false with a message in error when a
    // write failed at any point (rows after the failure are missing).
    [[nodiscard]] bool close(std::string &error);

    void record(const GroundTruth &truth) override;

    // Adds the boot_us column from now_us (null: none); before open().
    void set_boot_clock(uint64_t (*now_us)()) { _boot_clock = now_us; }

    // The first write error, empty when none.
    const std::string &error() const { return _error; }

private:
    void fail(const char *what);

    FILE *_file = nullptr;
    std::string _path;
    std::string _error;
    unsigned _every_n = 1;
    unsigned _count = 0;
    uint64_t (*_boot_clock)() = nullptr;
};

} // namespace sim
