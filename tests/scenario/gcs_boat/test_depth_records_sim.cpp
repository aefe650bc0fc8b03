// The depth records are a boat's: halvark-sim as a boat and as a rover,
// each with the same NMEA sounder facing down 2 m above the bottom (or
// the ground). Both read it (their RFND records hold the 2 m); only the
// boat writes DPTH records, each with that depth.

#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::Row;

constexpr double DEPTH_M = 2.0;
constexpr unsigned RUN_S = 14;
// The sounder on serial 1 (NMEA at 4800 baud), facing down.
constexpr const char *SOUNDER =
    "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 4\nRNGFND1_TYPE 17\nRNGFND1_ORIENT 25\n";

class DepthRecordsSim : public sim_log::SimLogFixture {};

TEST_F(DepthRecordsSim, OnlyABoatLogsItsSoundersReadingsAsDepth)
{
    struct Case {
        const char *frame;
        bool writes_depth;
    };
    const Case cases[] = {{"boat", true}, {"rover", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame);
        run_for(RUN_S,
                std::string("--frame ") + c.frame + " --rangefinder nmea@serial1,height=2.0" +
                    " --fault nmea:noise=0",
                SOUNDER);
        // The sounder is read the same on both (a fresh state each run):
        // its distance in the rangefinder records.
        size_t readings = 0;
        for (const Row &r : records("RFND")) {
            if (num(r, "Instance") == 0.0 && num(r, "Stat") == 4.0) {
                EXPECT_NEAR(num(r, "Dist"), DEPTH_M, 0.015) << num(r, "TimeUS");
                readings++;
            }
        }
        EXPECT_GT(readings, 12u) << "the sounder was not read";
        const std::vector<Row> depth = records("DPTH");
        if (!c.writes_depth) {
            EXPECT_TRUE(depth.empty()) << depth.size() << " DPTH records";
            continue;
        }
        // Two readings a second (its two depth sentences) from a few
        // seconds after boot.
        EXPECT_GE(depth.size(), 12u);
        for (const Row &r : depth) {
            EXPECT_EQ(num(r, "Inst"), 0.0);
            EXPECT_NEAR(num(r, "Depth"), DEPTH_M, 0.015) << num(r, "TimeUS");
        }
    }
}

} // namespace
