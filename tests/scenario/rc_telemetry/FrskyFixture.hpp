// The FrSky scenarios' fixture: halvark-sim in a scratch directory with
// an --rc script and a defaults file, and the rows of its telemetry log
// (time, delay after the poll, receiver, sensor id, appid, value).
#pragma once

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace frsky_scenario {

struct Row {
    uint64_t t_us;
    uint64_t delay_us;
    std::string receiver;
    unsigned id;
    unsigned appid;
    std::string value; // "bad:" first for a flagged answer
};

class FrskyTelemetry : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_frskyXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    int run_sim(const std::string &script, const std::string &defaults, unsigned duration_s,
                const std::string &extra = "")
    {
        std::ofstream(dir + "/rc.txt") << script << "telemetry-log " << dir << "/tl.csv\n";
        std::ofstream(dir + "/defaults.parm") << defaults;
        const std::string args =
            std::string(" --speedup 0") + (wipe ? " --wipe" : "") + " --duration " +
            std::to_string(duration_s) + " --state-dir '" + dir +
            "/state' --serial0 none --serial1 none --serial2 none --defaults '" + dir +
            "/defaults.parm' --rc '" + dir + "/rc.txt'" + extra;
        return host_tools::run("'" HK_SIM_BINARY "'" + args, console);
    }

    std::vector<Row> rows()
    {
        std::vector<Row> out;
        std::ifstream in(dir + "/tl.csv");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string t, d, rx, id, appid, raw, value;
            std::getline(f, t, ',');
            std::getline(f, d, ',');
            std::getline(f, rx, ',');
            std::getline(f, id, ',');
            std::getline(f, appid, ',');
            std::getline(f, raw, ',');
            std::getline(f, value);
            out.push_back({strtoull(t.c_str(), nullptr, 10), strtoull(d.c_str(), nullptr, 10), rx,
                           unsigned(atoi(id.c_str())), unsigned(atoi(appid.c_str())), value});
        }
        return out;
    }

    double pack_voltage() const
    {
        const char *pack = strstr(console.c_str(), "battery pack: ");
        return pack != nullptr ? strtod(pack + strlen("battery pack: "), nullptr) : 0.0;
    }

    std::string dir;
    std::string console;
    bool wipe = true; // false: the next run keeps the state of the one before
};

// A status text joined from its 0x5000 words: a repeated word is the same
// chunk again; the word with a zero character (or the 50th character)
// ends the text and carries the severity in bits 23, 15 and 7.
struct Text {
    std::string text;
    unsigned severity;
    uint64_t first_us;             // its first chunk's first send
    std::vector<unsigned> repeats; // how often each chunk went
};

inline std::vector<Text> join_texts(const std::vector<Row> &words)
{
    std::vector<Text> out;
    Text cur{"", 0, 0, {}};
    bool have_prev = false;
    uint32_t prev = 0;
    for (const Row &r : words) {
        const uint32_t w = uint32_t(strtoul(r.value.c_str(), nullptr, 10));
        if (have_prev && w == prev) {
            if (!cur.repeats.empty()) {
                cur.repeats.back()++;
            } else if (!out.empty()) {
                out.back().repeats.back()++; // the last chunk of a finished text
            }
            continue;
        }
        have_prev = true;
        prev = w;
        if (cur.repeats.empty()) {
            cur.first_us = r.t_us;
        }
        cur.repeats.push_back(1);
        bool end = false;
        for (int shift = 24; shift >= 0; shift -= 8) {
            const char c = char((w >> shift) & 0x7F);
            if (c == '\0') {
                end = true;
                break;
            }
            cur.text += c;
        }
        if (end || cur.text.size() >= 50) {
            cur.severity = ((w >> 23) & 1u) << 2 | ((w >> 15) & 1u) << 1 | ((w >> 7) & 1u);
            out.push_back(cur);
            cur = Text{"", 0, 0, {}};
        }
    }
    return out;
}

const char *const BATTERY = "BATT_MONITOR 4\nBATT_VOLT_MULT 10.1\nBATT_AMP_PERVLT 17\n";

} // namespace frsky_scenario
