// halvark-sim runs of the closed-loop controllers: a scripted SBUS
// transmitter (--rc), the frame's physics and sensor chips, the DCM
// estimate over the simulated GPS, and the world's truth (--truth) to
// judge the motion. Helpers average the truth over time windows.
#pragma once

#include "tests/scenario/SimLogFixture.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace control_sim {

// One truth sample (SI units, degrees for angles); boot_s is the board's
// boot time of the sample (the clock of the log's TimeUS).
struct Truth {
    double t_s, pn_m, pe_m, vn_m_s, ve_m_s, pitch_deg, yaw_deg, yaw_rate_rad_s, boot_s;
    double speed() const { return std::hypot(vn_m_s, ve_m_s); }
};

class ControlSim : public sim_log::SimLogFixture {
protected:
    // The defaults every run shares: no safety switch, the DCM alone
    // (the filter's position stand-in), Manual on the switch's first
    // position.
    static constexpr const char *BASE = "BRD_SAFETY_DEFLT 0\nAHRS_EKF_TYPE 0\nMODE1 0\n";

    // A run of frame for duration_s with the transmitter script (lines
    // after "receiver sbus pin") and more defaults.
    void run_frame(const std::string &frame, unsigned duration_s, const std::string &rc,
                   const std::string &defaults)
    {
        run_frame_with(frame, duration_s, rc, defaults, "");
    }
    // The same with more simulator options (faults).
    void run_frame_with(const std::string &frame, unsigned duration_s, const std::string &rc,
                        const std::string &defaults, const std::string &options)
    {
        // Sticks centred and the mode switch at its first position from
        // the start.
        std::ofstream(dir + "/rc.txt")
            << "receiver sbus pin\nat 0 ch 1500 1500 1500 1500 1500 1500 1500 1165\n"
            << rc;
        run_for(duration_s,
                "--frame " + frame + " --rc '" + dir + "/rc.txt' --truth '" + dir + "/truth.csv' " +
                    options,
                std::string(BASE) + defaults, PORTS);
        rows = read_truth();
    }

    std::vector<Truth> read_truth() const
    {
        std::ifstream in(dir + "/truth.csv");
        std::stringstream ss;
        ss << in.rdbuf();
        std::vector<Truth> out;
        for (const sim_log::Row &r : sim_log::parse_csv(ss.str())) {
            using sim_log::num;
            out.push_back({num(r, "time_s"), num(r, "pn_m"), num(r, "pe_m"), num(r, "vn_m_s"),
                           num(r, "ve_m_s"), num(r, "pitch_deg"), num(r, "yaw_deg"),
                           num(r, "gz_rad_s"), num(r, "boot_us") * 1e-6});
        }
        return out;
    }

    // The mean of f over the samples in [t0_s, t1_s).
    template <typename F> double mean(double t0_s, double t1_s, F f) const
    {
        double sum = 0.0;
        unsigned n = 0;
        for (const Truth &t : rows) {
            if (t.t_s >= t0_s && t.t_s < t1_s) {
                sum += f(t);
                n++;
            }
        }
        return n > 0 ? sum / n : std::nan("");
    }
    // The largest f over the samples in [t0_s, t1_s).
    template <typename F> double max_of(double t0_s, double t1_s, F f) const
    {
        double m = -1e300;
        for (const Truth &t : rows) {
            if (t.t_s >= t0_s && t.t_s < t1_s) {
                m = f(t) > m ? f(t) : m;
            }
        }
        return m;
    }
    const Truth *at(double t_s) const
    {
        for (const Truth &t : rows) {
            if (t.t_s >= t_s) {
                return &t;
            }
        }
        return nullptr;
    }

    // The simulated GPS is on serial port 3.
    static constexpr const char *PORTS = "--serial0 none --serial1 none --serial2 none";
    // Arming by the steering stick held right for 2.5 s from 30 s (the
    // estimate has settled by then).
    static constexpr const char *ARM = "at 30 ch1 1900\nat 32.5 ch1 1500\n";

    std::vector<Truth> rows;
};

} // namespace control_sim
