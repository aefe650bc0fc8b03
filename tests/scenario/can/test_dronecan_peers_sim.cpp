// halvark-sim with DroneCAN sensor and actuator nodes on the board's CAN
// bus, judged from the card's log: a compass, a barometer and an airspeed
// node (static ids 42-44) become the vehicle's compass 0, barometer 0 and
// airspeed 0 with the truth at home within their noise and the float16
// steps of their messages, each node logged once (CAND); ESCs 0 and 2 and
// servos 1 and 3 take the rover's steering and throttle channels, and
// their status messages come back as ESC records at their index and CSRV
// records of the positions the logged output pulses command, with a CANS
// statistics record a second; a smart battery node is the battery monitor,
// its NaN fields never reaching the records.
#include "sim/world/VehicleFactory.hpp"
#include "sim/world/World.hpp"
#include "tests/platform/dronecan/RefWire.hpp"
#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::Row;

constexpr double KELVIN_AT_0C = 273.15;

sim::GroundTruth home_truth()
{
    sim::NoActuators act;
    sim::World world(sim::WorldConfig{}, sim::make_vehicle_model(sim::Frame::ROVER), act);
    EXPECT_TRUE(world.step(0.001));
    return world.sensor_truth();
}

double f16(double x)
{
    return RefWire::f16_to_double(RefWire::f16_from_double(x, true));
}

std::vector<Row> after(const std::vector<Row> &rows, double t0_s, const char *field = nullptr,
                       double value = 0.0)
{
    std::vector<Row> out;
    for (const Row &r : rows) {
        if (num(r, "TimeUS") * 1e-6 >= t0_s && (field == nullptr || num(r, field) == value)) {
            out.push_back(r);
        }
    }
    return out;
}

class DroneCANPeersSim : public sim_log::SimLogFixture {
protected:
    static constexpr const char *DRONECAN = "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\n";

    // Each node once in CAND, with versions 1.0 and its unique id: the
    // simulated nodes' ids begin with their kind's name and end with
    // their node id, and UID1/UID2 hold bytes 0-7 and 8-15 low byte first.
    void expect_nodes(const std::vector<std::pair<int, std::string>> &nodes)
    {
        const std::vector<Row> cand = records("CAND");
        ASSERT_EQ(cand.size(), nodes.size());
        std::set<std::pair<int, std::string>> seen;
        for (const Row &r : cand) {
            const int id = int(num(r, "NodeId"));
            seen.insert({id, r.at("Name")});
            EXPECT_EQ(num(r, "Major"), 1.0);
            EXPECT_EQ(num(r, "Minor"), 0.0);
            const uint64_t uid1 = strtoull(r.at("UID1").c_str(), nullptr, 10);
            const uint64_t uid2 = strtoull(r.at("UID2").c_str(), nullptr, 10);
            const std::string kind = r.at("Name").substr(r.at("Name").rfind('.') + 1);
            for (size_t i = 0; i < kind.size() && i < 8; i++) {
                EXPECT_EQ(char((uid1 >> (8 * i)) & 0xFF), kind[i]) << kind << " byte " << i;
            }
            EXPECT_EQ(int(uid2 >> 56), id) << kind;
        }
        for (const auto &n : nodes) {
            EXPECT_EQ(seen.count(n), 1u) << n.first << " " << n.second;
        }
    }
};

TEST_F(DroneCANPeersSim, SensorNodesAreTheVehiclesSensors)
{
    run_for(30, "--can mag@42 --can baro@43 --can airspeed@44",
            std::string(DRONECAN) + "ARSPD_TYPE 8\n");
    EXPECT_NE(console.find("Found Mag Node 42 on Bus 0 Sensor ID 0"), std::string::npos) << console;
    expect_nodes({{42, "org.halvark.sim.mag"},
                  {43, "org.halvark.sim.baro"},
                  {44, "org.halvark.sim.airspeed"}});
    const sim::GroundTruth home = home_truth();

    // Compass 0 in mG: the body field plus 2 mG noise (4 sd), the float16
    // step (under 0.5 mG below 1 G) and the record's whole mG.
    const std::vector<Row> mag = after(records("MAG"), 15.0, "I", 0.0);
    ASSERT_GT(mag.size(), 50u);
    const double field_mg[3] = {home.mag_body_gauss.x * 1000.0, home.mag_body_gauss.y * 1000.0,
                                home.mag_body_gauss.z * 1000.0};
    for (const Row &r : mag) {
        SCOPED_TRACE(r.at("TimeUS"));
        EXPECT_NEAR(num(r, "MagX"), field_mg[0], 8.0 + 1.5);
        EXPECT_NEAR(num(r, "MagY"), field_mg[1], 8.0 + 1.5);
        EXPECT_NEAR(num(r, "MagZ"), field_mg[2], 8.0 + 1.5);
    }

    // Barometer 0: the static pressure with 1 Pa noise (5 sd), the air
    // temperature through the float16 kelvin (0.25 K steps) and 0.05 K
    // noise.
    const std::vector<Row> baro = after(records("BARO"), 15.0, "I", 0.0);
    ASSERT_GT(baro.size(), 50u);
    const double temp_c = f16(home.temperature_c + KELVIN_AT_0C) - KELVIN_AT_0C;
    for (const Row &r : baro) {
        SCOPED_TRACE(r.at("TimeUS"));
        EXPECT_NEAR(num(r, "Press"), home.pressure_pa, 5.0);
        EXPECT_NEAR(num(r, "Temp"), temp_c, 0.25 + 0.01);
    }

    // Airspeed 0 of still air: the differential pressure only the 0.5 Pa
    // noise (5 sd), the temperature the node's float16 kelvin.
    const std::vector<Row> arsp = after(records("ARSP"), 15.0, "I", 0.0);
    ASSERT_GT(arsp.size(), 50u);
    for (const Row &r : arsp) {
        SCOPED_TRACE(r.at("TimeUS"));
        EXPECT_LE(std::fabs(num(r, "RawPress")), 2.5);
        EXPECT_NEAR(num(r, "Temp"), temp_c, 0.01);
    }
}

TEST_F(DroneCANPeersSim, ActuatorNodesReportAtTheirIndexAndPosition)
{
    // Steering (output 0) and throttle (output 2) as reversible ESC
    // entries and as actuator commands, the safety switch off (with it on
    // and no BRD_SAFETY_MASK no command goes out).
    // The board asks one node for its details every 5 s: 32 s covers four.
    run_for(32, "--can esc:0,2 --can servo:1,3",
            std::string(DRONECAN) +
                "CAN_D1_UC_ESC_BM 5\nCAN_D1_UC_ESC_RV 5\nCAN_D1_UC_SRV_BM 5\nCAN_D1_UC_OPTION 256\n"
                "BRD_SAFETY_DEFLT 0\n");
    expect_nodes({{20, "org.halvark.sim.esc"},
                  {22, "org.halvark.sim.esc"},
                  {41, "org.halvark.sim.servo"},
                  {43, "org.halvark.sim.servo"}});

    // Disarmed the pulses are the trims, so the ESCs idle: 0 RPM, the
    // idle current 0.3 A, the pack's 16.8 V less 0.04 ohm of it, 25 °C
    // (298.15 K) ambient, each through float16.
    const std::vector<Row> esc = after(records("ESC"), 12.0);
    for (double instance : {0.0, 2.0}) {
        SCOPED_TRACE(instance);
        const std::vector<Row> rows = after(esc, 12.0, "Instance", instance);
        ASSERT_GT(rows.size(), 10u);
        for (const Row &r : rows) {
            EXPECT_EQ(num(r, "RPM"), 0.0);
            EXPECT_NEAR(num(r, "Volt"), f16(16.8 - 0.04 * 0.3), 1e-6);
            EXPECT_NEAR(num(r, "Curr"), f16(0.3), 1e-6);
            EXPECT_NEAR(num(r, "Temp"), f16(298.15) - KELVIN_AT_0C, 0.01);
        }
    }
    for (const Row &r : esc) {
        const double i = num(r, "Instance");
        EXPECT_TRUE(i == 0.0 || i == 2.0) << i;
    }

    // The servos' positions: the commanded unitless value of the output's
    // logged pulse, (p - 1500) / 500 held to -1..1, times pi/4 rad.
    const std::vector<Row> rcou = after(records("RCOU"), 12.0);
    ASSERT_FALSE(rcou.empty());
    const std::vector<Row> csrv = after(records("CSRV"), 12.0);
    for (double id : {1.0, 3.0}) {
        SCOPED_TRACE(id);
        const std::vector<Row> rows = after(csrv, 12.0, "Id", id);
        ASSERT_GT(rows.size(), 30u);
        const double pulse = num(rcou.back(), id == 1.0 ? "C1" : "C3");
        const double u = std::max(-1.0, std::min(1.0, (pulse - 1500.0) / 500.0));
        for (const Row &r : rows) {
            EXPECT_NEAR(num(r, "Pos"), f16(u * M_PI / 4.0), 1e-4);
            EXPECT_EQ(num(r, "Pow"), 127.0);
        }
    }

    // Statistics (option bit 8): a CANS record a second for interface 0;
    // actuator commands at CAN_D1_UC_SRV_RT (50 Hz), ESC commands going out,
    // no failed sends, no receive errors or bus-off while the nodes talk.
    const std::vector<Row> cans = after(records("CANS"), 12.0);
    ASSERT_GT(cans.size(), 10u);
    for (size_t i = 1; i < cans.size(); i++) {
        const Row &a = cans[i - 1];
        const Row &b = cans[i];
        SCOPED_TRACE(b.at("TimeUS"));
        EXPECT_EQ(num(b, "I"), 0.0);
        const double dt_s = (num(b, "TimeUS") - num(a, "TimeUS")) * 1e-6;
        EXPECT_NEAR(dt_s, 1.0, 0.01);
        EXPECT_NEAR((num(b, "Stx") - num(a, "Stx")) / dt_s, 50.0, 2.0);
        EXPECT_GT(num(b, "Etx"), num(a, "Etx"));
        EXPECT_GT(num(b, "R"), num(a, "R"));
        EXPECT_GT(num(b, "T"), num(a, "T"));
        EXPECT_EQ(num(b, "Ftx"), 0.0);
        EXPECT_EQ(num(b, "Rer"), 0.0);
        EXPECT_EQ(num(b, "Bo"), 0.0);
    }
}

TEST_F(DroneCANPeersSim, SmartBatteryIsTheBatteryMonitor)
{
    // From 15 s for 5 s the battery's float fields are NaN.
    run_for(30, "--can battery@50 --can-fault battery:50:nan@15+5",
            std::string(DRONECAN) + "BATT_MONITOR 8\n");
    EXPECT_NE(console.find("BattMon: Registered BattMonitor Node 50 on Bus 0"), std::string::npos)
        << console;
    // The node's pack (4 cells of 3.5 + 0.7 soc V, 0.04 ohm) at rest draws
    // its 0.4 A: 16.8 - 0.016 V less the few mAh of 5 Ah used, through
    // float16 (steps of 1/64 V), and 25 °C.
    const std::vector<Row> bat = after(records("BAT"), 10.0, "Inst", 0.0);
    ASSERT_GT(bat.size(), 50u);
    for (const Row &r : bat) {
        SCOPED_TRACE(r.at("TimeUS"));
        for (const char *field : {"Volt", "Curr", "CurrTot", "EnrgTot"}) {
            EXPECT_TRUE(std::isfinite(num(r, field))) << field;
        }
        EXPECT_NEAR(num(r, "Volt"), 16.784, 0.008 + 0.002);
        EXPECT_EQ(num(r, "Curr"), f16(0.4));
        EXPECT_EQ(num(r, "RemPct"), 100.0);
        // Without a temperature for the fault's 5 s it turns absent (0).
        const double t = num(r, "TimeUS") * 1e-6;
        const double temp = num(r, "Temp");
        const double want = f16(298.15) - KELVIN_AT_0C;
        if (t >= 15.0 && t < 21.0) {
            EXPECT_TRUE(temp == 0.0 || std::fabs(temp - want) < 0.01) << temp;
        } else {
            EXPECT_NEAR(temp, want, 0.01);
        }
    }
    // Its cells: 4.2 - 0.004 V each, float16 steps of 1/256 V.
    const std::vector<Row> cells = after(records("BCL"), 10.0);
    ASSERT_FALSE(cells.empty());
    for (const Row &r : cells) {
        const double t = num(r, "TimeUS") * 1e-6;
        if (t >= 14.5 && t < 21.0) {
            continue;
        }
        SCOPED_TRACE(r.at("TimeUS"));
        for (const char *field : {"V1", "V2", "V3", "V4"}) {
            EXPECT_NEAR(num(r, field), 4196.0, 4.0) << field;
        }
    }
}

} // namespace
