// halvark-sim with the notification's DroneCAN LED and buzzer
// (NTF_LED_TYPES bit 5, NTF_BUZZ_TYPES bit 2, NTF_LED_OVERRIDE 2: solid
// green disarmed, solid red armed) and a node on the bus to acknowledge
// frames: the board's LightsCommand and BeepCommand transfers, read from
// the bus trace with the tests' own wire decoder, against the vehicle's
// arming state. The light changes only with the state, within the 1 s in
// which the vehicle hands its armed state to the notification and the LED's
// 100 ms steps; its level is the LED's dim one (the board's USB is
// connected): 102, in 5-6-5 colour green 102 >> 2 = 25, red 102 >> 3 = 12.
// The arming and disarming tunes go out as beeps with the change.
#include "tests/platform/dronecan/RefWire.hpp"
#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::Row;

constexpr uint64_t LIGHTS_COMMAND_SIG = 0x2031D93C8BDD1EC4ULL;
constexpr uint64_t BEEP_COMMAND_SIG = 0xBE9EA9FEC2B15D52ULL;
constexpr double ARM_AT_S = 8.0;
constexpr double DISARM_AT_S = 12.0;
constexpr double NOTIFY_LAG_S = 1.0 + 0.1;

class DroneCANNotifySim : public sim_log::SimLogFixture {
protected:
    struct Transfer {
        double t_s;
        unsigned type;
        std::vector<uint8_t> payload;
    };
    // The board's (node 10's) single- and multi-frame message transfers of
    // type 1080 and 1081 in the trace ("time sender id ext dlc bytes...").
    std::vector<Transfer> board_transfers(const std::string &path)
    {
        std::vector<Transfer> out;
        std::vector<RefWire::Frame> runs[2];
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream w(line);
            double t_s = 0.0;
            std::string sender, id_hex, ext;
            unsigned dlc = 0;
            if (!(w >> t_s >> sender >> id_hex >> ext >> dlc) || sender != "fc" || ext != "ext") {
                continue;
            }
            const uint32_t id = uint32_t(std::stoul(id_hex, nullptr, 16));
            const unsigned type = (id >> 8) & 0xFFFFU;
            if ((id & 0x80U) != 0 || (id & 0x7FU) != 10 || (type != 1080 && type != 1081)) {
                continue;
            }
            RefWire::Frame f{id, {}};
            for (unsigned i = 0; i < dlc; i++) {
                std::string b;
                w >> b;
                f.data.push_back(uint8_t(std::stoul(b, nullptr, 16)));
            }
            std::vector<RefWire::Frame> &run = runs[type - 1080];
            if ((f.data.back() & 0x80U) != 0) {
                run.clear();
            }
            run.push_back(f);
            if ((f.data.back() & 0x40U) != 0) {
                Transfer t{t_s, type, {}};
                EXPECT_TRUE(RefWire::payload_of(
                    run, type == 1081 ? LIGHTS_COMMAND_SIG : BEEP_COMMAND_SIG, t.payload))
                    << line;
                out.push_back(t);
                run.clear();
            }
        }
        return out;
    }
};

TEST_F(DroneCANNotifySim, LightFollowsTheArmingStateAndTheChangesBeep)
{
    const std::string script = dir + "/script.txt";
    std::ofstream(script) << ARM_AT_S << " arm\n" << DISARM_AT_S << " disarm\n";
    run_for(16, "--script '" + script + "' --can-trace '" + dir + "/trace.txt' --can allocatee@42",
            "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nNTF_LED_TYPES 32\nNTF_LED_OVERRIDE 2\n"
            "NTF_BUZZ_TYPES 4\nBRD_SAFETY_DEFLT 0\n");
    EXPECT_NE(console.find("Throttle armed"), std::string::npos) << console;
    // The disarm as the log has it.
    double disarm_s = 0.0;
    for (const Row &r : records("ARM")) {
        if (num(r, "ArmState") == 0.0) {
            disarm_s = num(r, "TimeUS") * 1e-6;
        }
    }
    ASSERT_GE(disarm_s, DISARM_AT_S);

    struct Light {
        double t_s;
        unsigned r, g, b;
    };
    std::vector<Light> lights;
    std::vector<double> beeps_s;
    for (const Transfer &t : board_transfers(dir + "/trace.txt")) {
        RefWire::Reader r(t.payload);
        if (t.type == 1081) {
            // One command (the tail array): light 0, then 5-6-5 colour.
            ASSERT_EQ(t.payload.size(), 3u);
            EXPECT_EQ(r.get(8), 0u);
            Light l{t.t_s, 0, 0, 0};
            l.r = unsigned(r.get(5));
            l.g = unsigned(r.get(6));
            l.b = unsigned(r.get(5));
            lights.push_back(l);
        } else {
            // Frequency (Hz) and duration (s), float16: an audible note.
            const double hz = RefWire::f16_to_double(uint16_t(r.get(16)));
            const double s = RefWire::f16_to_double(uint16_t(r.get(16)));
            EXPECT_GT(hz, 20.0) << t.t_s;
            EXPECT_LT(hz, 20000.0) << t.t_s;
            EXPECT_GT(s, 0.0) << t.t_s;
            beeps_s.push_back(t.t_s);
        }
    }
    // Green (disarmed) from start-up, red once armed, green once disarmed:
    // a colour goes out on a change only.
    ASSERT_EQ(lights.size(), 3u);
    const unsigned want[3][3] = {{0, 25, 0}, {12, 0, 0}, {0, 25, 0}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(lights[i].t_s);
        EXPECT_EQ(lights[i].r, want[i][0]);
        EXPECT_EQ(lights[i].g, want[i][1]);
        EXPECT_EQ(lights[i].b, want[i][2]);
    }
    EXPECT_LT(lights[0].t_s, ARM_AT_S);
    // Arming takes its command's round trip (under a second) before the
    // state changes.
    EXPECT_GT(lights[1].t_s, ARM_AT_S);
    EXPECT_LT(lights[1].t_s, ARM_AT_S + 1.0 + NOTIFY_LAG_S);
    EXPECT_GT(lights[2].t_s, disarm_s);
    EXPECT_LT(lights[2].t_s, disarm_s + NOTIFY_LAG_S);
    // A tune with each change: beeps within 0.1 s of the red and of the
    // last green light.
    for (size_t i : {size_t(1), size_t(2)}) {
        bool beeped = false;
        for (double b : beeps_s) {
            beeped = beeped || std::fabs(b - lights[i].t_s) < 0.1;
        }
        EXPECT_TRUE(beeped) << lights[i].t_s;
    }
}

} // namespace
