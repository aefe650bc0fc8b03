// halvark-sim as a sailboat. In Manual the pilot's mainsail stick trims
// the sheet on a beam reach, judged from the truth. With the simulated
// NMEA wind sensor, driven in Guided or Auto by the independent client
// (tools/hk_mavlink.py) and judged against the truth and the card's log:
// sail_checks.py holds the exchanges and prints one line per check with
// the figure it measured (tacks, the closest heading to the wind,
// cross-track, the sheet's pulse and the heel in a change of wind, how
// far the boat strays while it loiters).

#include "tests/scenario/ScriptChecks.hpp"
#include "tests/scenario/control/ControlSim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

TEST_F(SailManual, InAcroThePilotsTackTurnsTheBoatIntoTheWind)
{
    // On a close reach (heading 60, the wind 5 m/s from north from 33 s,
    // read by the NMEA vane) in Acro with the sticks centred, the turn
    // rate held at 0. The tack switch (channel 6, function 63) flipped at
    // 70 s asks for the course mirrored about the wind, 2 x 0 - 60 = 300:
    // the boat turns the short way, through the wind, with the steering
    // stick still centred. A tack in Acro lasts at most 5 s; this hull
    // loses its way head to wind before it bears away on the new tack, so
    // the turn is judged over those 5 s: at least 30 deg towards the wind
    // (the held course drifts by less than 15 deg in 25 s).
    const double WIND_FROM_DEG = 0.0;
    run_frame_with("sailboat", 80,
                   std::string(ARM) + "at 34 ch8 1295\nat 34 ch3 1715\nat 70 ch6 1900\n",
                   "SAIL_ENABLE 1\nRC6_OPTION 63\nMODE2 1\nARMING_CHECK 0\n"
                   "SERIAL1_PROTOCOL 21\nSERIAL1_BAUD 4\nWNDVN_TYPE 4\nWNDVN_SPEED_TYPE 4\n",
                   "--fault world:wind=5@33 --home -35,149,580,60 --serial1 windvane");
    ASSERT_NE(at(79.0), nullptr) << "the truth ends early";
    const auto off = [](double a_deg, double b_deg) {
        return std::remainder(a_deg - b_deg, 360.0);
    };
    std::string trace; // the heading and speed through the tack, for the messages
    for (double t = 69.0; t < 79.0; t += 1.0) {
        char row[64];
        snprintf(row, sizeof(row), " %.0f s: %.0f deg %.1f m/s;", t, at(t)->yaw_deg,
                 at(t)->speed());
        trace += row;
    }
    double drift = 0.0;
    for (double t = 45.0; t < 70.0; t += 0.5) {
        drift = std::max(drift, std::fabs(off(at(t)->yaw_deg, 60.0)));
    }
    EXPECT_LT(drift, 15.0) << "before the request the heading wandered " << drift << " deg";
    // On the port tack (the wind from the left of the bow), the mirrored
    // course lies to port, through the wind: the heading falls.
    const double yaw0 = at(69.9)->yaw_deg;
    const double wind_side = off(yaw0, WIND_FROM_DEG);
    ASSERT_GT(wind_side, 35.0) << "not on a port-tack reach: " << yaw0;
    double turned = 0.0;
    double away = 0.0;
    for (double t = 70.0; t < 75.0; t += 0.1) {
        turned = std::max(turned, off(yaw0, at(t)->yaw_deg));
        away = std::max(away, off(at(t)->yaw_deg, yaw0));
    }
    EXPECT_GE(turned, 30.0) << "turned " << turned << " deg towards the wind:" << trace;
    EXPECT_LT(away, 3.0) << "turned " << away << " deg away from the wind:" << trace;
}

constexpr const char *SCRIPT = "tests/scenario/sail/sail_checks.py";

TEST(SailSim, TacksUpwindToAPointDeadToWindward)
{
    sim_scripts::expect_checks(SCRIPT, " upwind");
}

TEST(SailSim, AnAutoMissionBeatsUpwindToItsWaypoint)
{
    sim_scripts::expect_checks(SCRIPT, " auto");
}

TEST(SailSim, LoitersRoundItsPointWithoutStalling)
{
    sim_scripts::expect_checks(SCRIPT, " loiter");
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
