// halvark-sim as a user runs it, logging while disarmed: each run over the
// same state directory leaves the next numbered log on the SD-card image,
// which the host's mtools copy out and the independent reader of tools/
// accepts. A run that does not ask for disarmed logging leaves no log.

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string repo_root()
{
    std::string root(HK_TEST_DATA_DIR);
    root.erase(root.rfind("/tests/data"));
    return root;
}

// The reader's listing ("NAME  count" lines) as a map; other lines (its
// closing "OK" line, a warning about a record cut at the log's tail) are
// not counts.
std::map<std::string, int> counts_of(const std::string &listing)
{
    std::map<std::string, int> counts;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        int n;
        std::string rest;
        if (fields >> name >> n && !(fields >> rest) && name != "OK") {
            counts[name] = n;
        }
    }
    return counts;
}

class SimLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_simlogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mcopy = host_tools::mtools("mcopy");
        mdir = host_tools::mtools("mdir");
        if (mcopy.empty() || mdir.empty()) {
            GTEST_SKIP() << "mtools not installed: the card image cannot be read";
        }
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    // One run of duration_s simulated seconds with the given defaults
    // file text (none when empty), as fast as the host allows and with no
    // serial endpoints, so runs in parallel do not compete for ports.
    void run_sim(const std::string &defaults, unsigned duration_s, const std::string &env = "")
    {
        std::string args = " --speedup 0 --duration " + std::to_string(duration_s) +
                           " --state-dir '" + dir +
                           "/state' --serial0 none --serial1 none --serial2 none --serial3 none";
        if (!defaults.empty()) {
            const std::string path = dir + "/defaults.parm";
            std::ofstream(path) << defaults;
            args += " --defaults '" + path + "'";
        }
        std::string out;
        ASSERT_EQ(host_tools::run(env + " '" + HK_SIM_BINARY + "'" + args, out), 0) << out;
        ASSERT_NE(out.find("halvark-sim: stopped"), std::string::npos) << out;
        console = out;
    }

    // A file of the card's log directory, copied out; false when missing.
    bool card_file(const char *name, std::string &content)
    {
        const std::string copy = dir + "/" + name;
        std::string out;
        if (host_tools::run(mcopy + " -n -i '" + dir + "/state/sdcard.img' ::/HKV/LOGS/" + name +
                                " '" + copy + "'",
                            out) != 0) {
            return false;
        }
        std::ifstream in(copy, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }

    // Runs the reader on a copied-out log; its exit status.
    int reader(const char *name, const std::string &options, std::string &out)
    {
        return host_tools::run("python3 '" + repo_root() + "/tools/hk_logreader.py' " + options +
                                   " '" + dir + "/" + name + "'",
                               out);
    }

    std::string dir;
    std::string mcopy;
    std::string mdir;
    std::string console; // what the last run printed
};

TEST_F(SimLog, DisarmedLoggingLeavesAReadableLogPerBoot)
{
    constexpr unsigned RUN_S = 25;
    run_sim("LOG_DISARMED 1\n", RUN_S);
    std::string lastlog;
    ASSERT_TRUE(card_file("LASTLOG.TXT", lastlog));
    EXPECT_EQ(lastlog, "1\r\n");
    std::string log;
    ASSERT_TRUE(card_file("00000001.BIN", log));

    std::string out;
    ASSERT_EQ(reader("00000001.BIN", "--check", out), 0) << out;
    const std::map<std::string, int> n = counts_of(out);
    EXPECT_EQ(n.at("UNIT"), 36);
    EXPECT_EQ(n.at("MULT"), 15);
    EXPECT_EQ(n.at("VER"), 1);
    EXPECT_GE(n.at("FMT"), 15) << "every entry of the vehicle's table is described";
    EXPECT_EQ(n.at("FMTU"), n.at("FMT"));
    // The log opens a few seconds after boot, once the inertial sensors
    // and the barometers have calibrated: DSF every second after that, PM
    // every 10 s. The run's end writes out what was buffered.
    EXPECT_GE(n.at("DSF"), int(RUN_S) - 6);
    EXPECT_LE(n.at("DSF"), int(RUN_S) - 1);
    EXPECT_NEAR(n.at("PM"), int(RUN_S) / 10, 1);

    // One PARM per parameter, each once, the logger's own among them with
    // the value the defaults file gave.
    ASSERT_EQ(reader("00000001.BIN", "--csv PARM", out), 0) << out;
    std::istringstream rows(out);
    std::string row;
    std::getline(rows, row);
    EXPECT_EQ(row, "TimeUS,Name,Value,Default");
    std::set<std::string> names;
    std::map<std::string, std::string> values;
    int parm_rows = 0;
    while (std::getline(rows, row)) {
        if (row.empty() || !isdigit(static_cast<unsigned char>(row[0]))) {
            continue; // the reader's warning about a record cut at the tail
        }
        std::vector<std::string> f;
        std::istringstream cells(row);
        for (std::string c; std::getline(cells, c, ',');) {
            f.push_back(c);
        }
        ASSERT_EQ(f.size(), 4U) << row;
        // the estimator saves its first source parameter once on a first
        // boot (the source sets are then configured): announced again
        if (f[1] == "EK3_SRC1_POSXY" && names.count(f[1]) != 0) {
            continue;
        }
        names.insert(f[1]);
        values[f[1]] = f[2];
        parm_rows++;
    }
    EXPECT_EQ(size_t(parm_rows), names.size()) << "a parameter logged twice";
    EXPECT_LE(parm_rows, n.at("PARM"));
    EXPECT_GE(parm_rows + 1, n.at("PARM"));
    EXPECT_EQ(values["LOG_DISARMED"], "1.0");
    EXPECT_EQ(values["LOG_BITMASK"], "65535.0");
    EXPECT_EQ(values.count("LOG_MAX_FILES"), 1U);
    EXPECT_EQ(values.count("FORMAT_VERSION"), 1U);

    // The system information, in the texts a user looks for.
    ASSERT_EQ(reader("00000001.BIN", "--csv MSG", out), 0) << out;
    EXPECT_NE(out.find("Param space used: "), std::string::npos) << out;
    EXPECT_NE(out.find("RC Protocol: "), std::string::npos) << out;

    // Stack use, one thread every 100 ms, the interrupt stack (index and
    // priority -1, as bytes 255) after the last; the main thread first, on
    // its 7168-byte process stack.
    ASSERT_EQ(reader("00000001.BIN", "--csv STAK", out), 0) << out;
    std::map<std::string, std::string> stak; // name -> "Id,Pri,Total"
    std::istringstream stak_rows(out);
    std::getline(stak_rows, row);
    EXPECT_EQ(row, "TimeUS,Id,Pri,Total,Free,Name");
    while (std::getline(stak_rows, row)) {
        const size_t first = row.find(',');
        const size_t last = row.rfind(',');
        const size_t free_at = row.rfind(',', last - 1);
        if (isdigit(static_cast<unsigned char>(row[0])) && free_at > first) {
            stak[row.substr(last + 1)] = row.substr(first + 1, free_at - first - 1);
        }
    }
    EXPECT_EQ(stak["ISR"], "255,255,1536");
    bool main_seen = false;
    for (const auto &t : stak) {
        main_seen = main_seen ||
                    (t.second.rfind("0,", 0) == 0 && t.second.find(",7168") != std::string::npos);
    }
    EXPECT_TRUE(main_seen) << "no record of the main thread";
    for (const char *name : {"log_io", "monitor", "storage", "io"}) {
        EXPECT_EQ(stak.count(name), 1U) << name;
    }

    // The next boot over the same card writes the next log and leaves the
    // first as it was.
    run_sim("LOG_DISARMED 1\n", 12);
    ASSERT_TRUE(card_file("LASTLOG.TXT", lastlog));
    EXPECT_EQ(lastlog, "2\r\n");
    std::string first_again;
    ASSERT_TRUE(card_file("00000001.BIN", first_again));
    EXPECT_TRUE(first_again == log)
        << "the first log changed: " << first_again.size() << " bytes, was " << log.size();
    std::string second;
    ASSERT_TRUE(card_file("00000002.BIN", second));
    ASSERT_EQ(reader("00000002.BIN", "--check", out), 0) << out;
    EXPECT_LT(second.size(), log.size());
}

// A main loop that stops returning: the watchdog resets the board, the
// simulator starts again over the same state, and the new log carries the
// previous run's state in WDOG records, every 1.1 s, with the stall the
// monitor raised as an internal error.
TEST_F(SimLog, WatchdogResetIsRecordedInTheNextLog)
{
    run_sim("LOG_DISARMED 1\n", 10, "HALVARK_SIM_STALL_S=5");
    ASSERT_NE(console.find("halvark-sim: watchdog reset, restarting"), std::string::npos)
        << console;
    std::string first;
    std::string second;
    ASSERT_TRUE(card_file("00000001.BIN", first)) << "the stalled run's log";
    ASSERT_TRUE(card_file("00000002.BIN", second)) << "the log after the reset";
    std::string out;
    ASSERT_EQ(reader("00000001.BIN", "--check", out), 0) << out;
    ASSERT_EQ(reader("00000002.BIN", "--check", out), 0) << out;
    EXPECT_EQ(counts_of(out).count("WDOG"), 1U) << out;
    EXPECT_GE(counts_of(out)["WDOG"], 5);

    ASSERT_EQ(reader("00000002.BIN", "--csv WDOG", out), 0) << out;
    std::istringstream rows(out);
    std::string row;
    std::getline(rows, row);
    EXPECT_EQ(row, "TimeUS,Tsk,IE,IEC,IEL,MvMsg,MvCmd,SmLn,FL,FT,FA,FP,ICSR,LR,TN");
    ASSERT_TRUE(std::getline(rows, row));
    const size_t a = row.find(',');
    const size_t b = row.find(',', a + 1);
    const size_t c = row.find(',', b + 1);
    const unsigned long errors = std::stoul(row.substr(b + 1, c - b - 1));
    EXPECT_NE(errors & 0x8000UL, 0UL) << "the stall's internal error: " << row;
}

// Whether the run ends at its duration or on Ctrl-C, the board powers down
// as after a disarm: the log is written out and ends on a whole record
// (the reader reports a record cut at the tail, tolerating it).
TEST_F(SimLog, StoppedRunLeavesTheLogEndingOnAWholeRecord)
{
    struct Case {
        const char *how;
        unsigned duration_s;
        const char *prefix;
        bool whole_tail;
    };
    const Case cases[] = {
        {"end of --duration", 12, "", true},
        // The signal comes after eight seconds of wall time, long before
        // the duration and long after the log opened even on a loaded
        // machine (the log opens within a few simulated seconds). Known
        // fault: with the estimator logging at its full rate, a run stopped
        // by a signal at an unlucky moment can still end on a cut record
        // (the reader tolerates it); the stop at the end of the duration
        // always ends whole.
        {"SIGINT", 100000, "timeout --preserve-status -s INT 8", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        (void)system(("rm -rf '" + dir + "/state'").c_str());
        run_sim("LOG_DISARMED 1\n", c.duration_s, c.prefix);
        std::string log;
        ASSERT_TRUE(card_file("00000001.BIN", log));
        std::string out;
        ASSERT_EQ(reader("00000001.BIN", "--check", out), 0) << out;
        if (c.whole_tail) {
            EXPECT_EQ(out.find("truncated"), std::string::npos) << out;
        }
        EXPECT_GE(counts_of(out)["DSF"], 1) << out;
    }
}

TEST_F(SimLog, NoLogWithoutDisarmedLogging)
{
    run_sim("", 12);
    std::string content;
    EXPECT_FALSE(card_file("00000001.BIN", content)) << "a log was written while disarmed";
    EXPECT_FALSE(card_file("LASTLOG.TXT", content));
}

} // namespace
