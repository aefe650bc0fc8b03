// The rangefinder as the filter's height source in the whole firmware: a
// rover standing still with a downward TFmini whose truth is 1.0 m above
// flat ground, and a 0.4 m box the script puts under it (the sensor's
// ground clearance stays at its default 10 cm, below both readings).
// With the barometer as height source the height holds; with the
// rangefinder (EK3_SRC1_POSZ 2) the ground 0.4 m nearer reads as the
// vehicle 0.4 m lower, as the truth's range says. With the barometer as
// source and EK3_RNG_USE_HGT 50 the rangefinder takes the height of a
// vehicle standing low (1 m, below 0.7 x 50 % of the TFmini's range), so
// the box moves it as with POSZ 2.
#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace sim_log;

constexpr double BOX_AT_S = 20.0;
constexpr double BOX_M = 0.4;
constexpr unsigned RUN_S = 36;

class EkfRangeSim : public SimLogFixture {
protected:
    // Mean of XKF1.PD of core 0 from t0_s to t1_s; NaN without rows.
    double mean_pd(const std::vector<Row> &xkf1, double t0_s, double t1_s)
    {
        double sum = 0.0;
        unsigned n = 0;
        for (const Row &r : xkf1) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (int(num(r, "C")) == 0 && t >= t0_s && t < t1_s) {
                sum += num(r, "PD");
                n++;
            }
        }
        return n > 0 ? sum / n : std::nan("");
    }
};

TEST_F(EkfRangeSim, TheHeightFollowsTheRangefinderOnlyWhenItIsTheSource)
{
    struct Case {
        const char *what;
        int posz;
        int use_hgt;   // EK3_RNG_USE_HGT, percent
        double step_m; // change of PD when the box arrives
    };
    const Case cases[] = {
        {"barometer", 1, -1, 0.0},
        {"rangefinder", 2, -1, BOX_M},
        {"barometer, switching to the rangefinder low down", 1, 50, BOX_M},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string script = dir + "/script.txt";
        std::ofstream(script) << "20 box 0 0 4 4 0.4\n";
        run_for(RUN_S,
                "--rangefinder tfmini@serial1,height=1.0 --fault tfmini:noise=0 --script '" +
                    script + "'",
                "RNGFND1_ORIENT 25\nSERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 20\n"
                "EK3_SRC1_POSZ " +
                    std::to_string(c.posz) + "\nEK3_RNG_USE_HGT " + std::to_string(c.use_hgt) +
                    "\n");
        const std::vector<Row> xkf1 = records("XKF1");
        const double before = mean_pd(xkf1, BOX_AT_S - 10.0, BOX_AT_S - 0.5);
        const double after = mean_pd(xkf1, BOX_AT_S + 5.0, RUN_S - 0.5);
        ASSERT_FALSE(std::isnan(before));
        ASSERT_FALSE(std::isnan(after));
        EXPECT_NEAR(after - before, c.step_m, 0.1) << before << " -> " << after;
        TearDown();
        SetUp();
    }
}

} // namespace
