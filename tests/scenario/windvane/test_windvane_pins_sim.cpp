// The wind vane's pin sensors in the whole firmware, fed by the
// simulator's models from the World's wind: the potentiometer vane on an
// analog pin (its angle of the apparent wind over 0.2..3.1 V) calibrated
// by a full turn of the vehicle, a cup anemometer's pulses read by the
// RPM sensor, and a hot-wire anemometer's wind and temperature signals on
// two analog pins, zeroed in calm air. The rover is held on the turntable
// (no motion of its own), so the apparent wind is the World's wind.
#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::Row;

constexpr double WIND_M_S = 6.0;

class WindVanePins : public sim_log::SimLogFixture {
protected:
    std::vector<std::string> texts;

    void run(unsigned seconds, const std::string &script, const std::string &options,
             const std::string &defaults)
    {
        std::ofstream(dir + "/script.txt") << script;
        _options = "--script '" + dir + "/script.txt' " + options;
        _defaults = "BRD_SAFETY_DEFLT 0\nLOG_BITMASK 2162687\n" + defaults;
        run_for(seconds, _options, _defaults);
        // The status texts as the console printed them (the log's MSG
        // records read as CSV split a text at its commas).
        std::istringstream lines(console);
        const std::string PREFIX = "GCS text (severity 6): ";
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, PREFIX.size(), PREFIX) == 0) {
                texts.push_back(line.substr(PREFIX.size()));
            }
        }
    }
    // The parameters the next boot starts with (its log's), as saved by
    // the run before; its WIND records replace the run's.
    std::map<std::string, double> saved_params()
    {
        run_for(3, _options, _defaults, NO_PORTS, false, "00000002.BIN");
        return params();
    }
    std::string _options, _defaults;
    bool said(const std::string &text) const
    {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    std::string all_texts() const
    {
        std::string all;
        for (const std::string &t : texts) {
            all += t + "\n";
        }
        return all;
    }
    // SpdRaw of the WIND records from from_s to to_s: within tolerance of
    // want_m_s; at least min_rows compared.
    void expect_speed(double from_s, double to_s, double want_m_s, double tolerance,
                      unsigned min_rows = 100)
    {
        unsigned n = 0;
        for (const Row &r : records("WIND")) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (t < from_s || t > to_s) {
                continue;
            }
            EXPECT_NEAR(num(r, "SpdRaw"), want_m_s, tolerance) << "at " << t << " s";
            n++;
        }
        EXPECT_GE(n, min_rows);
    }
};

TEST_F(WindVanePins, AFullTurnCalibratesTheVaneAndTheCupsReadTheWind)
{
    // The calibration is pending from start-up and runs 30 s from the
    // vane's first cycle; the rover turns at 24 deg/s (a turn in 15 s) in
    // a 6 m/s wind from north, so the vane sweeps its whole travel. The
    // cups: one pulse a turn, their arms of 0.05 m turning at a third of
    // the wind's speed, 60 / (3 x 2 pi x 0.05) rpm per m/s; RPM1_SCALING
    // is its inverse, pi / 200, so the reading is in m/s.
    run(45, "0 turntable 0 0 24\n0 wind 6 0\n", "--analog vane@11 --rpm-pin 54:wind",
        "WNDVN_TYPE 3\nWNDVN_DIR_PIN 11\nWNDVN_CAL 1\nWNDVN_SPEED_TYPE 3\n"
        "SERVO5_FUNCTION -1\nRPM1_TYPE 1\nRPM1_PIN 54\nRPM1_SCALING 0.01570796\nRPM1_MIN 0\n");
    EXPECT_TRUE(said("WindVane: Calibration started, rotate wind vane")) << all_texts();
    // %1.f prints the maximum without decimals: 3.1 V shows as "3".
    EXPECT_TRUE(said("WindVane: Calibration complete (volt min:0.2 max:3)")) << all_texts();
    // Within 5 % of the wind, after the filter of the RPM reading settled.
    expect_speed(10.0, 44.0, WIND_M_S, 0.05 * WIND_M_S);
    std::map<std::string, double> p = saved_params();
    EXPECT_NEAR(p["WNDVN_DIR_V_MIN"], 0.2, 0.05);
    EXPECT_NEAR(p["WNDVN_DIR_V_MAX"], 3.1, 0.05);
    EXPECT_EQ(p["WNDVN_CAL"], 0.0);
}

TEST_F(WindVanePins, TheHotWireZeroedInCalmAirReadsTheWind)
{
    // Calm until 20 s, then 6 m/s from north. The zeroing is pending from
    // start-up: it takes the still-air output (1.30 V, not the 1.346 V of
    // the default offset). The temperature pin gives the air's.
    run(40, "0 turntable 0 0 0\n20 wind 6 0\n", "--analog hotwire@11,hwtemp@12",
        "WNDVN_TYPE 1\nWNDVN_SPEED_TYPE 2\nWNDVN_SPEED_PIN 11\nWNDVN_TEMP_PIN 12\n"
        "WNDVN_CAL 2\nWNDVN_SPEED_FILT 0\n");
    EXPECT_TRUE(said("WindVane: rev P. zero wind voltage offset set to 1.3")) << all_texts();
    // Calm: the offset found leaves (almost) nothing; one ADC count over
    // the zero is 0.8 mV, which the cube of the fit keeps near 0.
    expect_speed(5.0, 19.5, 0.0, 0.05);
    expect_speed(21.0, 39.0, WIND_M_S, 0.05 * WIND_M_S);
    // One ADC count (0.8 mV) of the 1.30 V.
    EXPECT_NEAR(saved_params()["WNDVN_SPEED_OFS"], 1.30, 0.002);
}

} // namespace
