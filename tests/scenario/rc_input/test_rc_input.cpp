// halvark-sim with a scripted RC receiver: detection on the pin and on a
// serial port, the channels in the log, failsafe marking, switches and a
// refused script.

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <fstream>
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

const char *const STICKS = "at 0 ch 1500 1500 1000 1500 1100 1100 1900 1165\n";

class RcInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_rcinXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    // One run with the script and defaults; returns the exit status.
    int run_sim(const std::string &script, const std::string &defaults, unsigned duration_s)
    {
        std::ofstream(dir + "/rc.txt") << script;
        std::ofstream(dir + "/defaults.parm") << defaults;
        const std::string args =
            " --speedup 0 --wipe --duration " + std::to_string(duration_s) + " --state-dir '" +
            dir + "/state' --serial0 none --serial1 none --serial2 none --serial3 none" +
            " --defaults '" + dir + "/defaults.parm' --rc '" + dir + "/rc.txt'";
        return host_tools::run("'" HK_SIM_BINARY "'" + args, console);
    }

    // The CSV lines of one record type from the first log, header dropped.
    std::vector<std::vector<long>> csv(const char *type)
    {
        std::vector<std::vector<long>> rows;
        const std::string mcopy = host_tools::mtools("mcopy");
        std::string out;
        if (mcopy.empty() ||
            host_tools::run(mcopy + " -n -i '" + dir +
                                "/state/sdcard.img' ::/HKV/LOGS/00000001.BIN '" + dir + "/log.bin'",
                            out) != 0) {
            return rows;
        }
        (void)host_tools::run("python3 '" + repo_root() + "/tools/hk_logreader.py' --csv " + type +
                                  " '" + dir + "/log.bin' 2>/dev/null",
                              out);
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) {
                continue;
            }
            std::vector<long> row;
            std::istringstream fields(line);
            for (std::string f; std::getline(fields, f, ',');) {
                row.push_back(strtol(f.c_str(), nullptr, 10));
            }
            rows.push_back(row);
        }
        return rows;
    }

    std::string dir;
    std::string console;
};

TEST_F(RcInput, each_receiver_is_detected_on_its_wire)
{
    struct Case {
        const char *receiver;
        const char *defaults;
        unsigned duration_s;
        const char *text;
    };
    const Case cases[] = {
        {"ppm pin", "", 3, "RCInput: decoding PPM(2)"},
        {"sbus pin", "", 3, "RCInput: decoding SBUS(2)"},
        {"sbus-ni pin", "", 3, "RCInput: decoding SBUS(2)"},
        {"fastsbus pin", "", 3, "RCInput: decoding FastSBUS(2)"},
        {"ibus pin", "", 3, "RCInput: decoding IBUS(2)"},
        {"sumd pin", "", 3, "RCInput: decoding SUMD(2)"},
        {"dsm pin", "", 3, "RCInput: decoding DSM(2)"},
        {"dsm10 pin", "", 3, "RCInput: decoding DSM(2)"},
        {"srxl-v1 pin", "", 3, "RCInput: decoding SRXL(2)"},
        {"srxl-v2 pin", "", 3, "RCInput: decoding SRXL(2)"},
        {"srxl-v5 pin", "", 3, "RCInput: decoding SRXL(2)"},
        {"st24 pin", "", 3, "RCInput: decoding ST24(2)"},
        {"fport pin", "", 3, "RCInput: decoding FPORT(2)"},
        {"fport2 pin", "", 3, "RCInput: decoding FPORT2(2)"},
        {"dsm serial2", "SERIAL2_PROTOCOL 23\n", 4, "RCInput: decoding DSM(3)"},
        {"st24 serial2", "SERIAL2_PROTOCOL 23\n", 4, "RCInput: decoding ST24(3)"},
        {"srxl-v5 serial2", "SERIAL2_PROTOCOL 23\n", 4, "RCInput: decoding SRXL(3)"},
        {"fport-ni serial2", "SERIAL2_PROTOCOL 23\n", 4, "RCInput: decoding FPORT(3)"},
        {"fport2-ni serial2", "SERIAL2_PROTOCOL 23\n", 4, "RCInput: decoding FPORT2(3)"},
        {"ghst serial2", "SERIAL2_PROTOCOL 23\n", 8, "RCInput: decoding GHST(3)"},
        {"srxl2 serial2", "SERIAL2_PROTOCOL 23\n", 4, "RCInput: decoding SRXL2(3)"},
        {"ibus serial2", "SERIAL2_PROTOCOL 23\n", 4, "RCInput: decoding IBUS(3)"},
        {"sumd serial1", "SERIAL1_PROTOCOL 23\n", 4, "RCInput: decoding SUMD(3)"},
        {"sbus-ni serial2", "SERIAL2_PROTOCOL 23\n", 5, "RCInput: decoding SBUS(3)"},
        {"crsf serial2", "SERIAL2_PROTOCOL 23\n", 8, "RCInput: decoding CRSF(3)"},
        {"crsf2m serial3", "SERIAL3_PROTOCOL 23\n", 9, "RCInput: decoding CRSF(3)"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run_sim(std::string("receiver ") + c.receiver + "\n" + STICKS, c.defaults,
                          c.duration_s),
                  0)
            << console;
        EXPECT_NE(console.find(std::string("GCS text (severity 7): ") + c.text), std::string::npos)
            << c.receiver << "\n"
            << console;
    }
}

TEST_F(RcInput, an_inverted_line_on_a_usart_never_locks)
{
    // This board has no receive inversion: inverted SBUS on a USART is
    // garbage at every setting of the scan.
    ASSERT_EQ(run_sim(std::string("receiver sbus serial2\n") + STICKS, "SERIAL2_PROTOCOL 23\n", 8),
              0);
    EXPECT_EQ(console.find("RCInput: decoding"), std::string::npos) << console;
}

TEST_F(RcInput, garbage_on_the_pin_never_locks)
{
    // A frame of every stick at an impossible value with spoiled checksums
    // throughout: nothing may lock.
    ASSERT_EQ(
        run_sim(std::string("receiver sbus pin\n") + STICKS + "at 0 corrupt 100000 crc\n", "", 3),
        0);
    EXPECT_EQ(console.find("RCInput: decoding"), std::string::npos) << console;
}

TEST_F(RcInput, the_log_holds_the_scripted_channels_and_the_failsafe_ends_valid_input)
{
    const std::string script =
        std::string("receiver sbus pin\n") + STICKS + "at 5 ch16 1700\nat 7 failsafe on\n";
    // The log opens a few seconds after boot, once the sensors have
    // calibrated: the script acts after that.
    ASSERT_EQ(run_sim(script, "LOG_DISARMED 1\n", 9), 0) << console;
    const auto rcin = csv("RCIN");
    const auto rci2 = csv("RCI2");
    if (rcin.empty()) {
        GTEST_SKIP() << "mtools not installed or no log";
    }
    const long expected[14] = {1500, 1500, 1000, 1500, 1100, 1100, 1900,
                               1165, 1500, 1500, 1500, 1500, 1500, 1500};
    size_t checked = 0;
    for (const auto &row : rcin) {
        if (row.size() == 15 && row[0] > 5500000 && row[0] < 6900000) {
            for (int i = 0; i < 14; i++) {
                EXPECT_EQ(row[size_t(i) + 1], expected[i])
                    << "channel " << i + 1 << " at " << row[0];
            }
            checked++;
        }
    }
    EXPECT_GT(checked, 5u);
    bool valid_seen = false;
    for (const auto &row : rci2) {
        ASSERT_EQ(row.size(), 5u);
        const long t = row[0];
        if (t > 5500000 && t < 6900000) {
            EXPECT_EQ(row[2], 1700); // channel 16
            EXPECT_EQ(row[4] & 1, 1);
            valid_seen = true;
        }
        if (t > 7700000) {
            EXPECT_EQ(row[4] & 1, 0) << "valid input 700 ms into the failsafe at " << t;
        }
    }
    EXPECT_TRUE(valid_seen);
}

TEST_F(RcInput, each_protocol_fails_by_its_marking_or_by_silence)
{
    struct Case {
        const char *receiver;
        const char *fault;
    };
    const Case cases[] = {
        {"ibus pin", "at 6 failsafe on\n"},    {"sumd pin", "at 6 failsafe on\n"},
        {"srxl-v5 pin", "at 6 failsafe on\n"}, {"fport pin", "at 6 failsafe on\n"},
        {"fport2 pin", "at 6 failsafe on\n"},  {"ppm pin", "at 6 silence 10\n"},
        {"dsm pin", "at 6 silence 10\n"},      {"st24 pin", "at 6 silence 10\n"},
        {"srxl-v2 pin", "at 6 silence 10\n"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run_sim(std::string("receiver ") + c.receiver + "\n" + STICKS + c.fault,
                          "LOG_DISARMED 1\n", 8),
                  0)
            << console;
        const auto rci2 = csv("RCI2");
        if (rci2.empty()) {
            GTEST_SKIP() << "mtools not installed or no log";
        }
        bool valid_before = false, valid_late = false;
        for (const auto &row : rci2) {
            valid_before =
                valid_before || (row[0] > 5000000 && row[0] < 5900000 && (row[4] & 1) != 0);
            valid_late = valid_late || (row[0] > 6600000 && (row[4] & 1) != 0);
        }
        EXPECT_TRUE(valid_before) << c.receiver;
        EXPECT_FALSE(valid_late) << c.receiver;
    }
}

TEST_F(RcInput, failsafe_frames_count_as_input_with_rc_options_bit_2)
{
    // The same SBUS failsafe marking that ends valid input above keeps it
    // going when failsafe frames count as input.
    ASSERT_EQ(run_sim(std::string("receiver sbus pin\n") + STICKS + "at 6 failsafe on\n",
                      "LOG_DISARMED 1\nRC_OPTIONS 36\n", 9),
              0)
        << console;
    const auto rci2 = csv("RCI2");
    if (rci2.empty()) {
        GTEST_SKIP() << "mtools not installed or no log";
    }
    size_t late = 0;
    for (const auto &row : rci2) {
        if (row[0] > 6600000) {
            EXPECT_EQ(row[4] & 1, 1) << "at " << row[0];
            late++;
        }
    }
    EXPECT_GT(late, 10u);
}

TEST_F(RcInput, spoiled_frames_are_dropped_and_no_good_frame_is_lost)
{
    // With RC_OPTIONS bit 4 every frame a decoder takes is logged (RCDA)
    // with its time stamp: a missing frame shows as a gap of two periods.
    // Each fault spoils one frame, after the log has opened; the count of
    // frames missing is the count each protocol's framing must drop.
    // Channel 1 at 1364 µs puts SBUS's start byte 0x0F into byte 1.
    struct Case {
        const char *receiver;
        const char *defaults;
        unsigned period_ms;
        const char *faults;
        long protocol;
        long length;
        long missing;
    };
    const Case cases[] = {
        // No start byte after the gap, a frame too short: dropped. A frame
        // running on is whole in its first 25 bytes, the rest comes
        // without a gap and is ignored.
        {"sbus pin", "", 14,
         "at 6 corrupt 2 start\nat 6.3 overlong 2\nat 6.6 truncate 1\nat 6.9 corrupt 1 crc\n", 2,
         25, 4},
        // CRSF resynchronises at the next 0xC8 in what it holds: a frame
        // after half of one is found, a frame after a bad length or
        // checksum too.
        {"crsf serial2", "SERIAL2_PROTOCOL 23\n", 10,
         "at 7 corrupt 2 start\nat 7.2 corrupt 2 length\nat 7.4 overlong 2\nat 7.6 inside 2\n"
         "at 7.8 truncate 1\nat 8 corrupt 1 crc\n",
         8, 26, 8},
        {"sumd pin", "", 10,
         "at 6 corrupt 1 start\nat 6.3 corrupt 1 length\nat 6.6 overlong 1\nat 6.9 corrupt 1 crc\n",
         5, 37, 4},
        {"st24 pin", "", 10, "at 6 corrupt 1 start\nat 6.3 overlong 1\nat 6.6 corrupt 1 crc\n", 9,
         25, 3},
    };
    for (const Case &c : cases) {
        const std::string script = std::string("receiver ") + c.receiver + "\nperiod " +
                                   std::to_string(c.period_ms) +
                                   "\nat 0 ch 1364 1500 1000 1500 1100 1100 1900 1165\n" + c.faults;
        ASSERT_EQ(run_sim(script, std::string("LOG_DISARMED 1\nRC_OPTIONS 48\n") + c.defaults, 10),
                  0)
            << console;
        const auto rcda = csv("RCDA");
        if (rcda.empty()) {
            GTEST_SKIP() << "mtools not installed or no log";
        }
        const long period_us = long(c.period_ms) * 1000;
        long missing = 0;
        for (size_t i = 0; i < rcda.size(); i++) {
            ASSERT_EQ(rcda[i].size(), 14u); // time, TS, Prot, Len, U0..U9
            EXPECT_EQ(rcda[i][2], c.protocol) << c.receiver;
            EXPECT_EQ(rcda[i][3], c.length) << c.receiver;
            if (i > 0) {
                const long gap = rcda[i][1] - rcda[i - 1][1];
                missing += (gap + period_us / 2) / period_us - 1;
            }
        }
        EXPECT_GT(rcda.size(), 300u) << c.receiver;
        EXPECT_EQ(missing, c.missing) << c.receiver;
    }
}

TEST_F(RcInput, a_receiver_restarting_at_another_rate_is_found_only_while_searching)
{
    // CRSF locks at 416666 (configuration 4), then the receiver restarts
    // at 2000000. The locked port is re-opened at its own rate while the
    // receiver is silent; with RC_OPTIONS bit 10 the scan goes on and
    // finds it in configuration 5 (5 us a byte).
    const std::string script =
        std::string("receiver crsf serial2\nperiod 10\n") + STICKS + "at 7 baud 2000000\n";
    struct Case {
        const char *options;
        bool found;
    };
    const Case cases[] = {{"RC_OPTIONS 32\n", false}, {"RC_OPTIONS 1056\n", true}};
    for (const Case &c : cases) {
        ASSERT_EQ(
            run_sim(script, std::string("LOG_DISARMED 1\nSERIAL2_PROTOCOL 23\n") + c.options, 14),
            0)
            << console;
        EXPECT_EQ(console.find("rc port: 5 us a byte") != std::string::npos, c.found) << console;
        const auto rci2 = csv("RCI2");
        if (rci2.empty()) {
            GTEST_SKIP() << "mtools not installed or no log";
        }
        size_t late = 0, valid = 0;
        for (const auto &row : rci2) {
            if (row[0] > 12000000) {
                late++;
                valid += (row[4] & 1) != 0 ? 1 : 0;
            }
        }
        EXPECT_GT(late, 5u);
        EXPECT_EQ(valid, c.found ? late : 0u) << c.options;
    }
}

TEST_F(RcInput, noise_between_frames_and_pin_spikes_keep_the_input_valid)
{
    struct Case {
        const char *receiver;
        const char *defaults;
        const char *fault;
    };
    const Case cases[] = {
        {"sbus pin", "", "at 1 garbage 7\n"},
        {"sbus pin", "", "at 1 glitch 400\n"},
        {"ibus pin", "", "at 1 garbage 3\n"},
        {"crsf serial2", "SERIAL2_PROTOCOL 23\n", "at 6 garbage 4\n"},
    };
    for (const Case &c : cases) {
        const bool serial = std::string(c.receiver).find("serial") != std::string::npos;
        ASSERT_EQ(run_sim(std::string("receiver ") + c.receiver + "\n" + STICKS + c.fault,
                          std::string("LOG_DISARMED 1\n") + c.defaults, serial ? 10 : 4),
                  0)
            << console;
        const auto rci2 = csv("RCI2");
        if (rci2.empty()) {
            GTEST_SKIP() << "mtools not installed or no log";
        }
        const long from_us = serial ? 6000000 : 1200000;
        size_t rows = 0;
        for (const auto &row : rci2) {
            if (row[0] > from_us) {
                EXPECT_EQ(row[4] & 1, 1) << c.receiver << " " << c.fault << " at " << row[0];
                rows++;
            }
        }
        EXPECT_GT(rows, 5u) << c.receiver << " " << c.fault;
    }
}

TEST_F(RcInput, a_held_switch_change_writes_one_auxf_record_and_a_blip_none)
{
    const std::string script = std::string("receiver sbus pin\n") + STICKS +
                               "at 6.5 ch7 1100\n" // LOW: the override switch drops overrides
                               "at 8.0 ch7 1900\n" // a 150 ms blip back to HIGH
                               "at 8.15 ch7 1100\n";
    // The log opens a few seconds after boot (the sensors calibrate first).
    ASSERT_EQ(run_sim(script, "LOG_DISARMED 1\nRC7_OPTION 46\n", 10), 0) << console;
    const auto auxf = csv("AUXF");
    const auto rcin = csv("RCIN");
    if (rcin.empty()) {
        GTEST_SKIP() << "mtools not installed or no log";
    }
    std::vector<long> low_times;
    for (const auto &row : auxf) {
        ASSERT_EQ(row.size(), 5u); // time, function, pos, source, result
        EXPECT_EQ(row[1], 46);
        if (row[0] > 6000000) {
            EXPECT_EQ(row[2], 0) << "only the held LOW fires, at " << row[0];
            low_times.push_back(row[0]);
        }
    }
    ASSERT_EQ(low_times.size(), 1u);
    // The frame with the change leaves the receiver within one period
    // (14 ms) after 6.5 s, the 50 Hz radio task reads it within 20 ms, the
    // 10 Hz switch task sees it within 100 ms, then 200 ms of debounce.
    EXPECT_GE(low_times[0], 6700000);
    EXPECT_LE(low_times[0], 6840000);
}

TEST_F(RcInput, option_164_pauses_the_log_and_keeps_its_file)
{
    const std::string script =
        std::string("receiver sbus pin\n") + STICKS + "at 6 ch6 1900\nat 7.5 ch6 1100\n";
    // The log opens a few seconds after boot (the sensors calibrate first).
    ASSERT_EQ(run_sim(script, "LOG_DISARMED 1\nRC6_OPTION 164\n", 11), 0) << console;
    const auto rcin = csv("RCIN");
    if (rcin.empty()) {
        GTEST_SKIP() << "mtools not installed or no log";
    }
    size_t before = 0, paused = 0, after = 0;
    for (const auto &row : rcin) {
        before += row[0] < 6000000 ? 1 : 0;
        paused += row[0] > 6400000 && row[0] < 7500000 ? 1 : 0;
        after += row[0] > 7900000 ? 1 : 0;
    }
    EXPECT_GT(before, 0u);
    EXPECT_EQ(paused, 0u);
    EXPECT_GT(after, 0u);
}

TEST_F(RcInput, fport_fport2_and_srxl2_answer_in_their_windows_and_crsf_sends_nothing)
{
    struct Case {
        const char *receiver;
        const char *options;
        const char *first_reply;
        bool replies;
    };
    const Case cases[] = {
        // The first answer is the FrSky passthrough's first packet: frame
        // 0x10, appid 0x5000, the version text's first chunk "Halv"
        // (0x48616C76); checksum 0xFF minus the carried sum from 0x08 (FPort)
        // or from 0x1B (FPort2, unstuffed).
        {"fport-ni serial2", "", "08 81 10 00 50 76 6C 61 48 89", true},
        {"fport-ni serial2", "RC_OPTIONS 8\n", "FF 08 81 10 00 50 76 6C 61 48 89", true},
        {"fport2-ni serial2", "", "08 1B 10 00 50 76 6C 61 48 F7", true},
        {"crsf serial2", "", nullptr, false},
        // Our handshake back to the master: 0xA6, 0x21, 14 bytes, from 0x31 to 0x21.
        {"srxl2 serial2", "", "A6 21 0E 31 21", true},
    };
    for (const Case &c : cases) {
        const std::string defaults =
            std::string("SERIAL2_PROTOCOL 23\nSERIAL2_OPTIONS 4\n") + c.options;
        ASSERT_EQ(run_sim(std::string("receiver ") + c.receiver + "\n" + STICKS, defaults, 8), 0)
            << console;
        if (!c.replies) {
            EXPECT_NE(console.find("rc replies: 0, 0 bytes sent"), std::string::npos) << console;
            continue;
        }
        EXPECT_NE(console.find(std::string("after the poll: ") + c.first_reply), std::string::npos)
            << console;
        std::istringstream in(console);
        std::string line;
        unsigned printed = 0;
        while (std::getline(in, line)) {
            unsigned n = 0, delay = 0;
            if (sscanf(line.c_str(), "rc reply %u: %u us after the poll", &n, &delay) == 2) {
                EXPECT_LE(delay, std::string(c.receiver).find("srxl2") == 0 ? 2000u : 2500u)
                    << line;
                printed++;
            }
        }
        EXPECT_EQ(printed, 3u);
        EXPECT_EQ(console.find("rc replies: 0,"), std::string::npos) << console;
    }
}

TEST_F(RcInput, a_silent_port_steps_through_its_settings_and_crsf_locks_at_416666)
{
    // Inverted SBUS on a USART is never read: the port keeps scanning.
    // Byte times: 115200 8N1 87 us (configurations 0 and 1), 100000 8E
    // 110 us, 200000 8E 55 us, 416666 8N1 25 us, 2000000 8N1 5 us.
    ASSERT_EQ(run_sim(std::string("receiver sbus serial2\n") + STICKS, "SERIAL2_PROTOCOL 23\n", 9),
              0)
        << console;
    std::vector<std::pair<unsigned, unsigned long long>> seen;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line)) {
        unsigned bt;
        unsigned long long at;
        if (sscanf(line.c_str(), "rc port: %u us a byte from %llu us", &bt, &at) == 2 && bt != 0) {
            seen.push_back({bt, at});
        }
    }
    const unsigned expected[] = {87, 110, 55, 25, 5, 87};
    ASSERT_GE(seen.size(), 6u) << console;
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(seen[i].first, expected[i]) << i;
        if (i >= 1 && i <= 4) {
            // Each held just over a second (sampled at the 14 ms frame period).
            const unsigned long long held = seen[i + 1].second - seen[i].second;
            EXPECT_GE(held, 1000000u - 14000u) << i;
            EXPECT_LE(held, 1100000u + 14000u) << i;
        }
    }
    EXPECT_EQ(seen[0].first, 87u); // configurations 0 and 1: two seconds at 115200
    EXPECT_GE(seen[1].second - seen[0].second, 2000000u - 28000u);

    ASSERT_EQ(run_sim(std::string("receiver crsf serial2\n") + STICKS, "SERIAL2_PROTOCOL 23\n", 8),
              0)
        << console;
    EXPECT_NE(console.find("rc port: 25 us a byte"), std::string::npos) << console;
    EXPECT_EQ(console.find("rc port: 5 us a byte"), std::string::npos)
        << "CRSF locks in configuration 4";
}

TEST_F(RcInput, a_bad_script_is_refused_naming_its_line)
{
    EXPECT_EQ(run_sim("receiver sbus pin\nat 0 ch 1500\nat x ch 1500\n", "", 1), 2);
    EXPECT_NE(console.find("line 3"), std::string::npos) << console;
}

} // namespace
