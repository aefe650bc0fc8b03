// halvark-sim with its u-blox receiver on SERIAL3: detection, the
// configuration handshake and its single save, the GPS and GPA records
// against the World's position at home, the real-time clock from GPS
// time, the receiver's faults (wrong line rate, silence, lost fix,
// position jump), two receivers blended, an F9 moving-baseline pair, and
// corrections from a ground station reaching the receiver.

#include "sim/devices/gps/UbloxModel.hpp"
#include "sim/world/VehicleFactory.hpp"
#include "sim/world/World.hpp"
#include "tests/scenario/SimLogFixture.hpp"
#include "tests/scenario/ScriptChecks.hpp"
#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::Row;

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// The World's truth at home after one step (the simulator's defaults).
sim::GroundTruth home_truth()
{
    sim::NoActuators act;
    sim::World world(sim::WorldConfig{}, sim::make_vehicle_model(sim::Frame::ROVER), act);
    EXPECT_TRUE(world.step(0.001));
    return world.truth();
}

// North and east of home in m, from the flat earth of WGS-84 radii.
void ne_from_home(const sim::GroundTruth &home, double lat_deg, double lon_deg, double &n_m,
                  double &e_m)
{
    const double a = 6378137.0;
    const double e2 = (1.0 / 298.257223563) * (2.0 - 1.0 / 298.257223563);
    const double lat = home.lat_deg * M_PI / 180.0;
    const double s = std::sin(lat);
    const double rn = a * (1.0 - e2) / std::pow(1.0 - e2 * s * s, 1.5);
    const double re = a / std::sqrt(1.0 - e2 * s * s);
    n_m = (lat_deg - home.lat_deg) * M_PI / 180.0 * rn;
    e_m = (lon_deg - home.lon_deg) * M_PI / 180.0 * re * std::cos(lat);
}

class GpsSim : public sim_log::SimLogFixture {
protected:
    void SetUp() override
    {
        SimLogFixture::SetUp();
        mdir = host_tools::mtools("mdir");
        if (mdir.empty()) {
            GTEST_SKIP() << "mtools not installed: the card image cannot be read";
        }
    }

    void run_sim(unsigned duration_s, const std::string &extra, const std::string &defaults = "",
                 const char *serial2 = "none")
    {
        run_for(duration_s, extra, defaults,
                std::string("--serial0 none --serial1 none --serial2 ") + serial2);
    }
    std::vector<Row> between(const std::vector<Row> &rows, double t0_s, double t1_s)
    {
        std::vector<Row> out;
        for (const Row &r : rows) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (t >= t0_s && t < t1_s) {
                out.push_back(r);
            }
        }
        return out;
    }

    std::string mdir;
};

} // namespace

TEST_F(GpsSim, DefaultRunDetectsConfiguresSavesOnceAndLogsTheFix)
{
    run_sim(60, "");
    EXPECT_NE(console.find("GCS text (severity 6): GPS 1: detected as u-blox at 230400 baud"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("GCS text (severity 6): u-blox 1 HW: 00080000 SW: HALVARK-SIM UBX M8"),
              std::string::npos)
        << console;
    EXPECT_EQ(count_of(console, "GPS 1: u-blox saving config"), 1u) << console;
    EXPECT_NE(console.find("gps1: line 230400 baud, CFG-CFG 1 (save mask 0x61F)"),
              std::string::npos)
        << console;

    // Configured: the pending bits in the hardware monitor's record are 0.
    const std::vector<Row> ubx1 = between(records("UBX1"), 50.0, 60.0);
    ASSERT_FALSE(ubx1.empty());
    EXPECT_EQ(num(ubx1.back(), "config"), 0.0);

    // 5 Hz of GPS records for instance 0, primary, 3-D fix, each within
    // three reported standard deviations of the truth at home.
    const sim::GroundTruth home = home_truth();
    const std::vector<Row> gps = between(records("GPS"), 40.0, 50.0);
    const std::vector<Row> gpa = between(records("GPA"), 40.0, 50.0);
    EXPECT_NEAR(double(gps.size()), 50.0, 1.0);
    ASSERT_EQ(gps.size(), gpa.size());
    for (size_t i = 0; i < gps.size(); i++) {
        const Row &r = gps[i];
        EXPECT_EQ(num(r, "I"), 0.0);
        EXPECT_EQ(num(r, "Status"), 3.0);
        EXPECT_EQ(num(r, "U"), 1.0);
        double n_m = 0;
        double e_m = 0;
        ne_from_home(home, num(r, "Lat"), num(r, "Lng"), n_m, e_m);
        const double hacc_m = num(gpa[i], "HAcc");
        const double vacc_m = num(gpa[i], "VAcc");
        EXPECT_GT(hacc_m, 0.0);
        EXPECT_LE(std::fabs(n_m), 3.0 * hacc_m) << "north error at " << r.at("TimeUS");
        EXPECT_LE(std::fabs(e_m), 3.0 * hacc_m) << "east error at " << r.at("TimeUS");
        EXPECT_LE(std::fabs(num(r, "Alt") - home.alt_m), 3.0 * vacc_m);
    }

    // The card's log carries the simulated date (the clock set from GPS).
    std::string listing;
    ASSERT_EQ(host_tools::run(mdir + " -i '" + dir + "/state/sdcard.img' ::/HKV/LOGS", listing), 0);
    EXPECT_NE(listing.find("2026-06-01"), std::string::npos) << listing;
}

TEST_F(GpsSim, WithoutInjectedErrorTheFixIsTheTruth)
{
    run_sim(30, "--fault gps1:noise=0");
    const sim::GroundTruth home = home_truth();
    const std::vector<Row> gps = between(records("GPS"), 20.0, 30.0);
    const std::vector<Row> gpa = between(records("GPA"), 20.0, 30.0);
    ASSERT_GT(gps.size(), 40u);
    ASSERT_EQ(gps.size(), gpa.size());
    for (size_t i = 0; i < gps.size(); i++) {
        const Row &r = gps[i];
        double n_m = 0;
        double e_m = 0;
        ne_from_home(home, num(r, "Lat"), num(r, "Lng"), n_m, e_m);
        EXPECT_LE(std::hypot(n_m, e_m), 0.02);
        EXPECT_LE(std::fabs(num(r, "Alt") - home.alt_m), 0.01);
        // The fix's local time (SMS, board ms) against the epoch it
        // describes: GPS week and time of week back to the board's clock,
        // which starts at the model's GPS_START_S. The receiver sends each
        // epoch OUTPUT_DELAY_US later, and the fix is timed by the arrival
        // of its first byte with the polling jitter taken out, so the two
        // differ by that delay alone (within a millisecond of rounding).
        const double epoch_ms = num(r, "GWk") * 604800000.0 + num(r, "GMS") -
                                double(sim::UbloxModel::GPS_START_S) * 1000.0;
        EXPECT_NEAR(num(gpa[i], "SMS") - epoch_ms, sim::UbloxModel::OUTPUT_DELAY_US / 1000.0, 1.0)
            << "fix at " << r.at("TimeUS");
    }
}

TEST_F(GpsSim, ReceiverFaultsShowInTheRecords)
{
    // Starts at 9600 baud; silent 30..34 s; no fix 50..53 s; 50 m north
    // from 58 s; no injected error.
    run_sim(65, "--fault gps1:baud=9600 --fault gps1:stop@30+4 --fault gps1:nofix@50+3 "
                "--fault gps1:jump=50@58 --fault gps1:noise=0");
    const std::vector<Row> all = records("GPS");
    ASSERT_FALSE(all.empty());
    // The GPS task starts about 3 s in; the rates are probed from then.
    EXPECT_LT(num(all.front(), "TimeUS") * 1e-6, 3.5 + 20.0) << "found at 230400 within 20 s";
    EXPECT_EQ(count_of(console, "GPS 1: detected as u-blox at 230400 baud"), 2u) << console;

    // Silence: after 4 s without a message the receiver is dropped
    // (status 0), then found again once the probing comes round.
    const std::vector<Row> silent = between(all, 30.5, 38.0);
    ASSERT_FALSE(silent.empty());
    EXPECT_EQ(num(silent.front(), "Status"), 0.0);
    EXPECT_GT(num(silent.front(), "TimeUS") * 1e-6, 32.9) << "4 s after the last message";
    EXPECT_FALSE(between(all, 46.0, 50.0).empty()) << "found again";

    const std::vector<Row> lost = between(all, 50.5, 52.5);
    ASSERT_FALSE(lost.empty());
    for (const Row &r : lost) {
        EXPECT_EQ(num(r, "Status"), 1.0) << "no fix";
    }
    const sim::GroundTruth home = home_truth();
    double n_m = 0;
    double e_m = 0;
    const std::vector<Row> before = between(all, 56.0, 58.0);
    const std::vector<Row> jumped = between(all, 58.3, 65.0);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(jumped.empty());
    ne_from_home(home, num(before.back(), "Lat"), num(before.back(), "Lng"), n_m, e_m);
    EXPECT_NEAR(n_m, 0.0, 0.02);
    ne_from_home(home, num(jumped.front(), "Lat"), num(jumped.front(), "Lng"), n_m, e_m);
    EXPECT_NEAR(n_m, 50.0, 0.02);
    EXPECT_NEAR(e_m, 0.0, 0.02);
}

TEST_F(GpsSim, TwoReceiversAreBlendedByTheirAccuracies)
{
    // GPS 1 on SERIAL2 (hAcc 1 m, sAcc 0.2 m/s), GPS 2 on SERIAL3 (2 m,
    // 0.4 m/s): with GPS_BLEND_MASK 5 each metric gives weights 1/1 and
    // 1/4 of the squared accuracies, normalised: 0.8 and 0.2. GPS 2 goes
    // silent at 30 s.
    run_sim(36, "--gps-error 1:1:0.2 --gps-error 2:2:0.4 --fault gps2:stop@30",
            "SERIAL2_PROTOCOL 5\nSERIAL2_BAUD 230\nGPS_TYPE2 1\nGPS_AUTO_SWITCH 2\n", "gps");
    const std::vector<Row> all = records("GPS");
    std::map<std::string, Row> by_epoch[3];
    for (const Row &r : between(all, 15.0, 29.0)) {
        by_epoch[int(num(r, "I"))][r.at("GMS")] = r;
    }
    ASSERT_GT(by_epoch[2].size(), 60u);
    size_t compared = 0;
    for (const auto &e : by_epoch[2]) {
        const Row &b = e.second;
        EXPECT_EQ(num(b, "U"), 1.0);
        if (by_epoch[0].count(e.first) == 0 || by_epoch[1].count(e.first) == 0) {
            continue;
        }
        const Row &r0 = by_epoch[0][e.first];
        const Row &r1 = by_epoch[1][e.first];
        EXPECT_EQ(num(r0, "U"), 0.0);
        const double lat = 0.8 * num(r0, "Lat") + 0.2 * num(r1, "Lat");
        const double lng = 0.8 * num(r0, "Lng") + 0.2 * num(r1, "Lng");
        double n_m = 0;
        double e_m = 0;
        sim::GroundTruth ref;
        ref.lat_deg = lat;
        ref.lon_deg = lng;
        ne_from_home(ref, num(b, "Lat"), num(b, "Lng"), n_m, e_m);
        EXPECT_LE(std::hypot(n_m, e_m), 0.01) << e.first;
        compared++;
    }
    EXPECT_GT(compared, 60u);
    // After GPS 2 stops, blending fails and the first receiver is primary.
    const std::vector<Row> after = between(all, 31.0, 36.0);
    ASSERT_FALSE(after.empty());
    for (const Row &r : after) {
        EXPECT_NE(num(r, "I"), 2.0);
        if (num(r, "I") == 0.0) {
            EXPECT_EQ(num(r, "U"), 1.0);
        }
    }
}

TEST_F(GpsSim, SbasOnlyConstellationMaskConfiguresWithoutAShare)
{
    // GPS_GNSS_MODE 2: SBAS alone (1 reserved, 3 at most), every other
    // system off with no channels reserved.
    run_sim(60, "", "GPS_GNSS_MODE 2\n");
    EXPECT_NE(console.find("GNSS 0x02 reserved 0/1/0/0/0/0/0"), std::string::npos) << console;
    EXPECT_EQ(count_of(console, "GPS 1: u-blox saving config"), 1u) << console;
    const std::vector<Row> ubx1 = between(records("UBX1"), 50.0, 60.0);
    ASSERT_FALSE(ubx1.empty());
    EXPECT_EQ(num(ubx1.back(), "config"), 0.0);
}

TEST_F(GpsSim, RefusedM10KeyKeepsTheReceiverUnconfigured)
{
    struct Case {
        const char *faults;
        double expected_config; // the pending bits at the end
        size_t saves;
    };
    // 0x10310022 is the M10 list's first signal enable; bit 19 (0x80000)
    // stands for the list.
    const Case cases[] = {
        {"", 0.0, 1},
        {"--fault gps1:nak=0x10310022", double(0x80000), 0},
    };
    for (const Case &c : cases) {
        run_sim(60, std::string("--gps-variant m10 ") + c.faults);
        EXPECT_NE(console.find("u-blox 1 HW: 000A0000"), std::string::npos) << console;
        EXPECT_EQ(count_of(console, "GPS 1: u-blox saving config"), c.saves) << c.faults;
        const std::vector<Row> ubx1 = between(records("UBX1"), 50.0, 60.0);
        ASSERT_FALSE(ubx1.empty());
        EXPECT_EQ(num(ubx1.back(), "config"), c.expected_config) << c.faults;
    }
}

TEST_F(GpsSim, MovingBaselinePairForwardsCorrectionsAndGivesTheHeading)
{
    // F9 pair: GPS 1 on SERIAL2 the base, GPS 2 on SERIAL3 the rover, its
    // antenna 1 m ahead and 0.5 m right of the base's, on a vehicle
    // standing at heading 123 degrees. The base's RTCM3 frames pass
    // through the firmware to the rover; the rover's baseline heading is
    // the vehicle's yaw plus atan2(0.5, 1), which the firmware takes off
    // again from its own antenna positions.
    const double truth_yaw_deg = 123.0;
    run_sim(50, "--gps-variant f9 --gps-baseline 1:0.5:0 --home -35,149,580,123",
            "SERIAL2_PROTOCOL 5\nSERIAL2_BAUD 230\nGPS_TYPE 17\nGPS_TYPE2 18\n"
            "GPS_POS2_X 1\nGPS_POS2_Y 0.5\n",
            "gps");
    unsigned sent = 0;
    const size_t at_base = console.find("moving-baseline base: ");
    ASSERT_NE(at_base, std::string::npos) << console;
    ASSERT_EQ(sscanf(console.c_str() + at_base, "moving-baseline base: %u", &sent), 1);
    unsigned received = 0;
    unsigned received_bytes = 0;
    unsigned crc_errors = 0;
    const size_t at_rover = console.find("halvark-sim: gps2: ");
    ASSERT_NE(at_rover, std::string::npos) << console;
    const size_t at_counts = console.find("RTCM3 ", at_rover);
    ASSERT_EQ(sscanf(console.c_str() + at_counts, "RTCM3 %u frames, %u bytes, %u CRC errors",
                     &received, &received_bytes, &crc_errors),
              3);
    EXPECT_GT(received, 100u);
    EXPECT_EQ(crc_errors, 0u);
    // Every frame sent reached the rover, but those of the last epoch may
    // still be on their way (seven messages at most).
    EXPECT_LE(received, sent);
    EXPECT_LE(sent - received, 7u);

    size_t checked = 0;
    for (const Row &r : between(records("GPS"), 45.0, 50.0)) {
        if (num(r, "I") != 1.0) {
            continue;
        }
        // 0 is "no yaw"; north is logged as 360.
        EXPECT_NE(num(r, "Yaw"), 0.0) << "no yaw at " << r.at("TimeUS");
        const double diff = std::fmod(num(r, "Yaw") - truth_yaw_deg + 540.0, 360.0) - 180.0;
        EXPECT_LE(std::fabs(diff), 1.0) << "yaw " << r.at("Yaw") << " at " << r.at("TimeUS");
        checked++;
    }
    EXPECT_GT(checked, 20u);
    // The rover's yaw checks reach the log: heading and separation as the
    // baseline gives them (1.118 m at atan2(0.5, 1) = 26.6 degrees).
    size_t good = 0;
    for (const Row &r : between(records("GPYW"), 45.0, 50.0)) {
        if (num(r, "OK") == 1.0) {
            EXPECT_NEAR(num(r, "RDist"), std::sqrt(1.25), 0.05) << r.at("TimeUS");
            good++;
        }
    }
    EXPECT_GT(good, 20u);
}

// Corrections sent by a ground station over the link reach the simulated
// receiver's port whole: rtcm_checks.py drives halvark-sim with the
// independent client and prints one line per check.
TEST(GpsRtcmSim, CorrectionFragmentsFromTheLinkReachTheReceiver)
{
    sim_scripts::expect_checks("tests/scenario/gps/rtcm_checks.py");
}
