// halvark-sim with the PiccoloCAN driver and simulated Piccolo ESCs or
// servos on the bus (--can), armed from the transmitter, the bus traced
// to a file (--can-trace) and the log read back off the card:
//   - an omni frame's four ESCs: before arming the board sends the
//     disable broadcast alone; once armed it enables each ESC, then
//     commands the groups with the pulses the log's RCOU records hold for
//     the motors' outputs; the ESC records carry what the models sent,
//     read here from the traced status packets by their layouts;
//   - a rover's steering and throttle servos: the servo group carries
//     outputs 1 and 3 armed or not, and the CSRV records carry the
//     servos' traced status.
// Fields in the packets are big-endian; values the models send in 0.1
// and 0.01 steps reach the log in those steps.

#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

struct Frame {
    double t_s;
    std::string sender;
    uint32_t id;
    std::vector<uint8_t> data;
};

std::vector<Frame> read_trace(const std::string &path)
{
    std::vector<Frame> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream s(line);
        Frame f;
        std::string id, kind;
        unsigned dlc = 0;
        if (!(s >> f.t_s >> f.sender >> id >> kind >> dlc)) {
            continue;
        }
        f.id = uint32_t(strtoul(id.c_str(), nullptr, 16));
        for (std::string b; s >> b;) {
            f.data.push_back(uint8_t(strtoul(b.c_str(), nullptr, 16)));
        }
        out.push_back(f);
    }
    return out;
}

uint16_t be16(const std::vector<uint8_t> &d, size_t at)
{
    return uint16_t(uint16_t(d[at]) << 8 | d[at + 1]);
}

class PiccoloLogSim : public sim_log::SimLogFixture {
protected:
    // Sticks centred, Manual, then armed by the steering stick held right
    // from 30 s to 32.5 s.
    void run_armed(const std::string &frame, const std::string &can, const std::string &drive)
    {
        std::ofstream(dir + "/rc.txt")
            << "receiver sbus pin\nat 0 ch 1500 1500 1500 1500 1500 1500 1500 1165\n"
               "at 30 ch1 1900\nat 32.5 ch1 1500\n"
            << drive;
        run_for(40,
                "--frame " + frame + " --rc '" + dir + "/rc.txt' " + can + " --can-trace '" + dir +
                    "/trace.txt'",
                "BRD_SAFETY_DEFLT 0\nAHRS_EKF_TYPE 0\nMODE1 0\nCAN_P1_DRIVER 1\n"
                "CAN_D1_PROTOCOL 4\n",
                "--serial0 none --serial1 none --serial2 none");
        trace = read_trace(dir + "/trace.txt");
        ASSERT_GT(trace.size(), 1000u) << console;
        ASSERT_NE(console.find("GCS text (severity 6): Throttle armed"), std::string::npos)
            << console;
    }
    // The output (0-based) each function sits on, from the log's PARM
    // records.
    std::map<int, int> outputs_by_function()
    {
        std::map<int, int> out;
        const std::map<std::string, double> p = params();
        for (int ch = 1; ch <= 16; ch++) {
            const auto it = p.find("SERVO" + std::to_string(ch) + "_FUNCTION");
            if (it != p.end()) {
                out[int(it->second)] = ch - 1;
            }
        }
        return out;
    }
    // The traced frames from sender with id, between t0_s and t1_s.
    std::vector<const Frame *> frames(const char *sender, uint32_t id, double t0_s,
                                      double t1_s) const
    {
        std::vector<const Frame *> out;
        for (const Frame &f : trace) {
            if (f.sender == sender && f.id == id && f.t_s >= t0_s && f.t_s <= t1_s) {
                out.push_back(&f);
            }
        }
        return out;
    }

    std::vector<Frame> trace;
};

TEST_F(PiccoloLogSim, ArmedOmniEscsAreEnabledCommandedAndLoggedAsTheyReport)
{
    run_armed("omni", "--can piccolo-esc:1-4", "at 34 ch3 1800\n");
    // The board's side: the disable until arming, then one enable per ESC
    // (each reports enabled at once), then the group of ESCs 1-4 only.
    double armed_s = 0.0;
    std::vector<uint32_t> enables;
    size_t groups = 0;
    for (const Frame &f : trace) {
        if (f.sender != "fc") {
            continue;
        }
        if (armed_s == 0.0 && f.id == 0x072020FF) {
            EXPECT_EQ(f.data, (std::vector<uint8_t>{0xAA, 0xC3}));
            continue;
        }
        if (armed_s == 0.0) {
            armed_s = f.t_s;
        }
        if ((f.id & 0xFFFFFF00U) == 0x07212000U) {
            EXPECT_EQ(f.data, (std::vector<uint8_t>{0xAA, 0x3C}));
            EXPECT_EQ(groups, 0u) << "an enable after the first group at " << f.t_s;
            enables.push_back(f.id & 0xFF);
        } else {
            ASSERT_EQ(f.id, 0x070020FFU) << f.t_s;
            ASSERT_EQ(f.data.size(), 8u);
            groups++;
        }
    }
    EXPECT_GT(armed_s, 30.0);
    EXPECT_LT(armed_s, 33.0);
    EXPECT_EQ(enables, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_GT(groups, 250u);

    // Each group between two equal RCOU records carries their pulses of
    // the motors' outputs (motor i + 1 is function 33 + i).
    const std::map<int, int> out = outputs_by_function();
    std::vector<Row> rcou = records("RCOU");
    ASSERT_GT(rcou.size(), 100u);
    size_t compared = 0;
    double moving_s = 0.0;
    for (size_t r = 1; r < rcou.size(); r++) {
        const double t0 = num(rcou[r - 1], "TimeUS") * 1e-6, t1 = num(rcou[r], "TimeUS") * 1e-6;
        if (t0 < armed_s + 0.5) {
            continue;
        }
        uint16_t pulse[4];
        bool steady = true;
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(out.count(33 + i), 1u) << "motor " << i + 1;
            const std::string c = "C" + std::to_string(out.at(33 + i) + 1);
            pulse[i] = uint16_t(num(rcou[r], c.c_str()));
            steady = steady && rcou[r - 1].at(c) == rcou[r].at(c);
        }
        if (!steady) {
            continue;
        }
        if (moving_s == 0.0 && pulse[0] > 1700) {
            moving_s = t0;
        }
        for (const Frame *g : frames("fc", 0x070020FF, t0 + 0.025, t1)) {
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(be16(g->data, 2 * size_t(i)), pulse[i])
                    << "ESC " << i + 1 << " at " << g->t_s;
            }
            compared++;
        }
    }
    EXPECT_GT(compared, 100u);
    EXPECT_GT(moving_s, 34.0) << "the throttle reached the motors";

    // Each ESC record after arming carries what its ESC sent in the 40 ms
    // before it: the RPM of a status A; volts, amps and the motor's
    // temperature of a status B; the larger of that B's ESC temperature
    // and the last status C's FET (its byte less 50).
    std::map<int, size_t> per_instance;
    size_t spinning = 0;
    for (const Row &r : records("ESC")) {
        const double t = num(r, "TimeUS") * 1e-6;
        if (t < armed_s) {
            continue;
        }
        const int i = int(num(r, "Instance"));
        ASSERT_GE(i, 0);
        ASSERT_LT(i, 4);
        per_instance[i]++;
        const uint32_t address = uint32_t(i + 1);
        bool rpm_ok = false, b_ok = false;
        const std::string sender = "piccolo-esc" + std::to_string(address);
        for (const Frame *a : frames(sender.c_str(), 0x07802000U | address, t - 0.04, t)) {
            rpm_ok = rpm_ok || num(r, "RawRPM") == double(be16(a->data, 6));
        }
        const std::vector<const Frame *> c =
            frames(sender.c_str(), 0x07822000U | address, t - 0.5, t);
        for (const Frame *b : frames(sender.c_str(), 0x07812000U | address, t - 0.04, t)) {
            int deg = int(int8_t(b->data[6]));
            if (!c.empty()) {
                deg = std::max(deg, int(c.back()->data[2]) - 50);
            }
            b_ok = b_ok ||
                   (std::fabs(num(r, "Volt") - double(be16(b->data, 0)) * 0.1) < 1e-4 &&
                    std::fabs(num(r, "Curr") - double(int16_t(be16(b->data, 2))) * 0.1) < 1e-4 &&
                    num(r, "MotTemp") == double(b->data[7]) && num(r, "Temp") == double(deg));
        }
        EXPECT_TRUE(rpm_ok) << "ESC " << address << " RPM at " << t;
        EXPECT_TRUE(b_ok) << "ESC " << address << " status B at " << t;
        spinning += num(r, "RawRPM") > 3000.0 ? 1u : 0u;
    }
    for (int i = 0; i < 4; i++) {
        EXPECT_GT(per_instance[i], 100u) << "ESC " << i + 1;
    }
    EXPECT_GT(spinning, 400u) << "the motors ran";
}

TEST_F(PiccoloLogSim, RoverServosCarryOutputsOneAndThreeAndLogTheirStatus)
{
    run_armed("rover", "--can piccolo-servo:1,3", "at 34 ch3 1700\nat 36 ch1 1700\n");
    // Between two equal RCOU records every servo group carries their
    // outputs 1 and 3 (steering and throttle) and none for 2 and 4, before
    // arming (the stick goes right at 30 s) as after it (armed by 33 s).
    const std::vector<Row> rcou = records("RCOU");
    ASSERT_GT(rcou.size(), 100u);
    size_t compared = 0, before = 0, after = 0;
    bool steered = false;
    for (size_t r = 1; r < rcou.size(); r++) {
        const double t0 = num(rcou[r - 1], "TimeUS") * 1e-6, t1 = num(rcou[r], "TimeUS") * 1e-6;
        if (rcou[r - 1].at("C1") != rcou[r].at("C1") || rcou[r - 1].at("C3") != rcou[r].at("C3")) {
            continue;
        }
        const uint16_t c1 = uint16_t(num(rcou[r], "C1")), c3 = uint16_t(num(rcou[r], "C3"));
        steered = steered || (t0 > 36.0 && c1 > 1550);
        for (const Frame *g : frames("fc", 0x070000FF, t0 + 0.025, t1)) {
            ASSERT_EQ(g->data.size(), 8u);
            EXPECT_EQ(be16(g->data, 0), c1) << g->t_s;
            EXPECT_EQ(be16(g->data, 2), 0x7FFF) << g->t_s;
            EXPECT_EQ(be16(g->data, 4), c3) << g->t_s;
            EXPECT_EQ(be16(g->data, 6), 0x7FFF) << g->t_s;
            compared++;
            before += g->t_s < 30.0 ? 1u : 0u;
            after += g->t_s > 33.0 ? 1u : 0u;
        }
    }
    EXPECT_GT(before, 50u) << "servo commands while disarmed";
    EXPECT_GT(after, 50u);
    EXPECT_GT(compared, 200u);
    EXPECT_TRUE(steered);

    // Each CSRV record carries a status A and a status B its servo sent
    // in the 40 ms before it: position, command and errors of A; of B the
    // current (0.01 A, also as force in 0.0001 steps), the voltage (0.01
    // V), the temperature twice, |duty| and the speed.
    std::map<int, size_t> per_id;
    for (const Row &r : records("CSRV")) {
        const double t = num(r, "TimeUS") * 1e-6;
        const int id = int(num(r, "Id"));
        ASSERT_TRUE(id == 0 || id == 2) << id;
        per_id[id]++;
        const uint32_t address = uint32_t(id + 1);
        const std::string sender = "piccolo-servo" + std::to_string(address);
        bool a_ok = false, b_ok = false;
        for (const Frame *a : frames(sender.c_str(), 0x07600000U | address, t - 0.04, t)) {
            a_ok = a_ok || (num(r, "Pos") == double(int16_t(be16(a->data, 4))) &&
                            num(r, "PosCmd") == double(int16_t(be16(a->data, 6))) &&
                            num(r, "Err") == double(a->data[3]));
        }
        for (const Frame *b : frames(sender.c_str(), 0x07610000U | address, t - 0.04, t)) {
            const double amps_raw = double(be16(b->data, 0));
            b_ok = b_ok ||
                   (std::fabs(num(r, "A") - amps_raw * 0.01) < 1e-5 &&
                    std::fabs(num(r, "Force") - amps_raw * 0.0001) < 1e-7 &&
                    std::fabs(num(r, "V") - double(be16(b->data, 2)) * 0.01) < 1e-5 &&
                    num(r, "MotT") == double(b->data[4]) && num(r, "PCBT") == double(b->data[4]) &&
                    num(r, "Pow") == double(std::abs(int(int8_t(b->data[5])))) &&
                    num(r, "Speed") == double(int16_t(be16(b->data, 6))));
        }
        EXPECT_TRUE(a_ok) << "servo " << address << " status A at " << t;
        EXPECT_TRUE(b_ok) << "servo " << address << " status B at " << t;
    }
    EXPECT_GT(per_id[0], 500u);
    EXPECT_GT(per_id[2], 500u);
}

} // namespace
