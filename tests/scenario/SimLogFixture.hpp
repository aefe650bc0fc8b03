// What the halvark-sim scenario tests share: a fresh temporary directory
// per test (removed afterwards) for the simulator's state and defaults,
// the card's log copied out with mtools (the test skips without them),
// and the log's records read as CSV through tools/hk_logreader.py.
#pragma once

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sim_log {

// A CSV row by column name.
using Row = std::map<std::string, std::string>;

// Rows of the reader's CSV: the first line names the columns; warnings
// and short rows are skipped.
inline std::vector<Row> parse_csv(const std::string &csv)
{
    std::vector<Row> rows;
    std::istringstream in(csv);
    std::string line;
    std::vector<std::string> header;
    auto split = [](const std::string &l) {
        std::vector<std::string> f;
        std::stringstream ss(l);
        std::string x;
        while (std::getline(ss, x, ',')) {
            f.push_back(x);
        }
        return f;
    };
    while (std::getline(in, line)) {
        if (line.empty() || line.find("warning") != std::string::npos) {
            continue;
        }
        if (header.empty()) {
            header = split(line);
            continue;
        }
        // Array fields ("[1, 2, ...]") split into more pieces: the fields
        // before them are still whole.
        const std::vector<std::string> f = split(line);
        if (f.size() < header.size()) {
            continue;
        }
        Row r;
        for (size_t i = 0; i < header.size(); i++) {
            r[header[i]] = f[i];
        }
        rows.push_back(r);
    }
    return rows;
}

inline double num(const Row &r, const char *field)
{
    return atof(r.at(field).c_str());
}

class SimLogFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_simlogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mcopy = host_tools::mtools("mcopy");
        if (mcopy.empty()) {
            GTEST_SKIP() << "mtools not installed: the card image cannot be read";
        }
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    // One halvark-sim run of duration_s on virtual time (from a wiped
    // state unless wipe is false) with the defaults "LOG_DISARMED 1" and
    // defaults, the serial ports as ports gives them and extra options;
    // its standard output is kept in console and log log_name copied out
    // as log.bin.
    void run_for(unsigned duration_s, const std::string &extra, const std::string &defaults = "",
                 const std::string &ports = NO_PORTS, bool wipe = true,
                 const std::string &log_name = "00000001.BIN")
    {
        const std::string path = dir + "/defaults.parm";
        {
            std::ofstream f(path);
            f << "LOG_DISARMED 1\n" << defaults;
        }
        const std::string args = std::string(" --speedup 0 ") + (wipe ? "--wipe " : "") +
                                 "--duration " + std::to_string(duration_s) + " --state-dir '" +
                                 dir + "/state' " + ports + " --defaults '" + path + "' " + extra;
        std::string out;
        ASSERT_EQ(host_tools::run(std::string("'") + HK_SIM_BINARY + "'" + args, out), 0) << out;
        ASSERT_NE(out.find("halvark-sim: stopped"), std::string::npos) << out;
        console = out;
        copy_log(log_name);
    }

    // Copies log log_name (in the card's log directory) out to dest in
    // the test's directory.
    void copy_log(const std::string &log_name = "00000001.BIN", const std::string &dest = "log.bin")
    {
        std::string out;
        ASSERT_EQ(host_tools::run(mcopy + " -o -n -i '" + dir + "/state/sdcard.img' ::/HKV/LOGS/" +
                                      log_name + " '" + dir + "/" + dest + "'",
                                  out),
                  0)
            << out;
    }
    // The records of type in log (in the test's directory).
    std::vector<Row> records(const char *type, const std::string &log = "log.bin")
    {
        std::string out;
        const std::string root = HK_SOURCE_DIR;
        (void)host_tools::run("python3 '" + root + "/tools/hk_logreader.py' --csv " + type + " '" +
                                  dir + "/" + log + "' 2>/dev/null",
                              out);
        return parse_csv(out);
    }
    // The PARM records as name -> value (the last one of each name).
    std::map<std::string, double> params(const std::string &log = "log.bin")
    {
        std::map<std::string, double> p;
        for (const Row &r : records("PARM", log)) {
            p[r.at("Name")] = num(r, "Value");
        }
        return p;
    }

    // Every serial port without an endpoint.
    static constexpr const char *NO_PORTS =
        "--serial0 none --serial1 none --serial2 none --serial3 none";

    std::string dir;
    std::string mcopy;
    std::string console;
};

} // namespace sim_log
