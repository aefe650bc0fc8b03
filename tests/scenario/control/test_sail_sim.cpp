// halvark-sim as a sailboat. In Manual the pilot's mainsail stick trims
// the sheet on a beam reach, judged from the truth. With the simulated
// NMEA wind sensor, driven in Guided by the independent client
// (tools/hk_mavlink.py) and judged against the truth and the card's log:
// sail_checks.py holds the exchanges and prints one line per check with
// the figure it measured (tacks, the closest heading to the wind,
// cross-track, the sheet's pulse and the heel in a change of wind).

#include "tests/scenario/ScriptChecks.hpp"
#include "tests/scenario/control/ControlSim.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using control_sim::Truth;

class SailManual : public control_sim::ControlSim {
protected:
    static double forward(const Truth &t)
    {
        const double yaw = t.yaw_deg * 3.14159265358979 / 180.0;
        return t.vn_m_s * std::cos(yaw) + t.ve_m_s * std::sin(yaw);
    }
};

TEST_F(SailManual, TheMainsailStickTrimsTheSheet)
{
    // Facing east, the wind 5 m/s from north from 33 s: a beam reach. The
    // mainsail stick is channel 6 (its -100..100 read as 0..100 of sheet:
    // centred is sheeted hard in). Sheeted in, the sail stands across the
    // wind, stalled (90 deg of attack: drag only, sideways); at 1790 us
    // (the boom out about 65 deg, some 25 deg of attack) it drives; let
    // out fully (1900 us) it lies along the wind and luffs.
    run_frame_with("sailboat", 85, std::string(ARM) + "at 45 ch6 1790\nat 65 ch6 1900\n",
                   "SAIL_ENABLE 1\nRC6_OPTION 207\nARMING_CHECK 0\n",
                   "--fault world:wind=5@33 --home -35,149,580,90");
    ASSERT_NE(at(84.0), nullptr) << "the truth ends early";
    const double stalled = mean(40.0, 45.0, forward);
    const double trimmed = mean(55.0, 65.0, forward);
    const double luffing = mean(80.0, 84.0, forward);
    EXPECT_LT(std::fabs(stalled), 0.2) << "sheeted in it sailed at " << stalled << " m/s";
    EXPECT_GT(trimmed, 1.0) << "trimmed it sailed at only " << trimmed << " m/s";
    EXPECT_LT(std::fabs(luffing), 0.2) << "let out it still sailed at " << luffing << " m/s";
}

constexpr const char *SCRIPT = "tests/scenario/control/sail_checks.py";

TEST(SailSim, TacksUpwindToAPointDeadToWindward)
{
    sim_scripts::expect_checks(SCRIPT, " upwind");
}

TEST(SailSim, ReachesAPointAcrossTheWindWithoutATack)
{
    sim_scripts::expect_checks(SCRIPT, " beam");
}

TEST(SailSim, TheSheetFollowsAChangeOfWindAndTheBoatHeelsAsItsSailPushes)
{
    sim_scripts::expect_checks(SCRIPT, " gust");
}

} // namespace
