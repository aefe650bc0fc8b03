// What the filter's drives in halvark-sim share: the accuracy drive
// (tests/scenario/ekf3/accuracy_drive.txt: 60 s still, then armed for ten
// minutes at about 3 m/s with turns, straight legs and stops), cut where a
// run needs and joined with its own script lines, run against the
// simulator's truth file, and the records read back.
//
// The GPS receiver is on serial port 3 (its default endpoint); the board's
// safety switch starts released so that the script's arming arms the
// outputs as a pilot's would.
#pragma once

#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ekf_drive {

using namespace sim_log;

constexpr double DEG = M_PI / 180.0;
// Metres per degree of latitude on the sphere the tests compare on; the
// few-metre differences compared here make the ellipsoid's flattening
// irrelevant.
constexpr double M_PER_DEG = 111319.5;
// Seconds from the GPS epoch to the simulated board's start (the GPS
// model's 2026-06-01 00:00:00 UTC, 18 leap seconds), to turn a GPS
// record's week and time of week back into simulated time.
constexpr double GPS_START_S = 1780272000.0 - 315964800.0 + 18.0;

constexpr unsigned bit(unsigned n)
{
    return 1u << n;
}
constexpr unsigned STATUS_CONST_POS = bit(7);
constexpr unsigned STATUS_USING_GPS = bit(13);
constexpr unsigned STATUS_GPS_GLITCHING = bit(14);
constexpr unsigned TIMEOUT_POS = bit(0);
constexpr unsigned TIMEOUT_VEL = bit(1);

inline double wrap_deg(double d)
{
    return std::fmod(d + 540.0, 360.0) - 180.0;
}

inline double rms(const std::vector<double> &squares)
{
    double s = 0.0;
    for (double v : squares) {
        s += v;
    }
    return squares.empty() ? 0.0 : std::sqrt(s / double(squares.size()));
}

class EkfDrive : public SimLogFixture {
protected:
    // A run of duration_s on the accuracy drive, cut before cut_s (then
    // stopped and disarmed) with more script lines events, and parameter
    // defaults.
    void drive(unsigned duration_s, double cut_s, const std::string &events,
               const std::string &defaults = "", const std::string &extra = "")
    {
        const std::string script_path = dir + "/script.txt";
        {
            std::ifstream in(std::string(HK_SOURCE_DIR) +
                             "/tests/scenario/ekf3/accuracy_drive.txt");
            std::ofstream out(script_path);
            for (std::string line; std::getline(in, line);) {
                double t = 0.0;
                if (line.empty() || line[0] == '#' ||
                    (std::istringstream(line) >> t && t < cut_s)) {
                    out << line << "\n";
                }
            }
            if (cut_s < duration_s) {
                out << cut_s << " servo 1 1500\n"
                    << cut_s << " servo 3 1500\n"
                    << cut_s + 5.0 << " disarm\n";
            }
            out << events;
        }
        run_for(duration_s,
                "--script '" + script_path + "' --truth '" + dir + "/truth.csv' " + extra,
                "BRD_SAFETY_DEFLT 0\n" + defaults, "--serial0 none --serial1 none --serial2 none");
        msg = records("MSG");
    }
    std::vector<Row> truth()
    {
        std::ifstream in(dir + "/truth.csv");
        std::stringstream ss;
        ss << in.rdbuf();
        return parse_csv(ss.str());
    }
    // Boot time (s) of the first text at or after from_s; -1 when none.
    double text_at(const std::string &text, double from_s = 0.0) const
    {
        for (const Row &r : msg) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (t >= from_s && r.at("Message") == text) {
                return t;
            }
        }
        return -1.0;
    }
    // Core 0's XKF4 records.
    std::vector<Row> xkf4()
    {
        std::vector<Row> out;
        for (const Row &r : records("XKF4")) {
            if (num(r, "C") == 0.0) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Boot time (s) of core 0's first XKF4 at or after from_s whose field
    // masked by mask is (set) or is not (!set) all set; -1 when none.
    static double first(const std::vector<Row> &x4, const char *field, unsigned mask, bool set,
                        double from_s)
    {
        for (const Row &r : x4) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (t >= from_s && ((unsigned(num(r, field)) & mask) == mask) == set) {
                return t;
            }
        }
        return -1.0;
    }

    std::vector<Row> msg;
};

// Nearest record in time (sorted times) within 30 ms; nullptr when none.
inline const Row *nearest(const std::vector<Row> &rows, const std::vector<double> &times_us,
                          double t_us)
{
    const auto it = std::lower_bound(times_us.begin(), times_us.end(), t_us);
    if (it == times_us.end() || *it - t_us > 30000.0) {
        return nullptr;
    }
    return &rows[size_t(it - times_us.begin())];
}

inline std::vector<double> times_of(const std::vector<Row> &rows)
{
    std::vector<double> t;
    for (const Row &r : rows) {
        t.push_back(num(r, "TimeUS"));
    }
    return t;
}

} // namespace ekf_drive
