/*
 * Runs the option parser, the defaults-file reader and checker, and the state directory helper
 * against accepted and refused input. Command-line cases go through parse(), then look at the
 * SimOptions fields on success or at the error text on failure. Cases that need files make their
 * own directory under /tmp with mkdtemp and remove it at the end, so tests can run in any order.
 * Many messages are compared word for word, so rewording one in the parser means changing it here
 * too.
 */
#include "sim/SimOptions.hpp"
#include "sim/board/StateDir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The list is taken by value, so inserting the program name leaves the caller's table row
// unchanged.
bool parse(std::vector<const char *> args, sim::SimOptions &opts, std::string &error)
{
    // The parser treats the first entry as the program name; without this line the first option of
    // a case would be skipped. The array has no closing null pointer as main's argv has, so
    // parsing must stop at the count.
    args.insert(args.begin(), "halvark-sim");
    return sim::parse_sim_options(int(args.size()), args.data(), opts, error);
}

TEST(SimOptions, DefaultsMatchTheDocumentedPorts)
{
    sim::SimOptions opts;
    std::string error;
    // An empty list leaves only the program name, so the checks below see the values SimOptions
    // starts with.
    ASSERT_TRUE(parse({}, opts, error));
    EXPECT_EQ(opts.serial[0].kind, sim::SerialEndpoint::Kind::TCP);
    EXPECT_EQ(opts.serial[0].port, 5760);
    // The ports are not consecutive: 5761 is left out between serial 0 and serial 1.
    EXPECT_EQ(opts.serial[1].port, 5762);
    EXPECT_EQ(opts.serial[2].port, 5763);
    EXPECT_EQ(opts.serial[3].kind, sim::SerialEndpoint::Kind::GPS);
    EXPECT_EQ(opts.bind_address, "127.0.0.1");
    EXPECT_EQ(opts.speedup, 1.0f);
    EXPECT_FALSE(opts.has_duration);
    EXPECT_EQ(opts.frame, sim::Frame::ROVER);
}

TEST(SimOptions, GoodValuesAreTaken)
{
    sim::SimOptions opts;
    std::string error;
    // The serial options come out of numeric order, and each must still reach its own port. A
    // speedup of 0 is accepted, while the table of bad input refuses -1, so zero is a valid value
    // and not an error.
    ASSERT_TRUE(
        parse({"--speedup", "0",       "--duration",  "12.5",       "--home",    "51.5,-0.1,20,270",
               "--serial1", "pty",     "--serial2",   "none",       "--serial0", "tcp:6000",
               "--serial3", "esc",     "--state-dir", "/tmp/x",     "--wipe",    "--bind",
               "0.0.0.0",   "--frame", "sailboat",    "--defaults", "d.parm"},
              opts, error))
        << error;
    EXPECT_EQ(opts.speedup, 0.0f);
    EXPECT_TRUE(opts.has_duration);
    EXPECT_EQ(opts.duration_s, 12.5f);
    EXPECT_DOUBLE_EQ(opts.home.lat_deg, 51.5);
    // Latitude and longitude must stay double all the way. If -0.1 went through a float it would
    // be off by about 1.5e-9, far more than EXPECT_DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(opts.home.lon_deg, -0.1);
    EXPECT_EQ(opts.home.alt_m, 20.0f);
    EXPECT_EQ(opts.home.heading_deg, 270.0f);
    EXPECT_EQ(opts.serial[0].port, 6000);
    EXPECT_EQ(opts.serial[1].kind, sim::SerialEndpoint::Kind::PTY);
    EXPECT_EQ(opts.serial[2].kind, sim::SerialEndpoint::Kind::NONE);
    EXPECT_EQ(opts.serial[3].kind, sim::SerialEndpoint::Kind::ESC);
    EXPECT_EQ(opts.state_dir, "/tmp/x");
    EXPECT_TRUE(opts.wipe);
    EXPECT_EQ(opts.bind_address, "0.0.0.0");
    EXPECT_EQ(opts.frame, sim::Frame::SAILBOAT);
    EXPECT_EQ(opts.defaults_file, "d.parm");

    // Fresh options keep the compass list free of anything the first command line set.
    sim::SimOptions mag;
    ASSERT_TRUE(parse({"--compass-iron", "2:150,-80.5,60", "--compass-mount", "1:0,0,90",
                       "--compass-motor", "1:12,-3,0.5"},
                      mag, error))
        << error;
    using Kind = sim::SimOptions::CompassError::Kind;
    // Three different options append to one list in command-line order. The form is CHIP:X,Y,Z, so
    // 2:150,-80.5,60 becomes chip 2 with v = {150, -80.5, 60}.
    ASSERT_EQ(mag.compass_errors.size(), 3U);
    EXPECT_EQ(mag.compass_errors[0].kind, Kind::IRON);
    EXPECT_EQ(mag.compass_errors[0].chip, 2U);
    EXPECT_DOUBLE_EQ(mag.compass_errors[0].v[1], -80.5);
    EXPECT_EQ(mag.compass_errors[1].kind, Kind::MOUNT);
    EXPECT_DOUBLE_EQ(mag.compass_errors[1].v[2], 90.0);
    EXPECT_EQ(mag.compass_errors[2].kind, Kind::MOTOR);
    EXPECT_DOUBLE_EQ(mag.compass_errors[2].v[0], 12.0);
}

TEST(SimOptions, BadInputGetsAClearError)
{
    struct Case {
        std::vector<const char *> args;
        const char *error;
    };
    // Limits are probed just beyond their ends: latitude 91, longitude 181, heading 361, ports 0
    // and 65536. Numbers must use up their whole text, so 10s and 12x fail. An option at the end
    // of the line "needs a value", but an empty string after it is a value, and a bad one. A
    // following -1 is also read as the value, not as another option.
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--speedup"}, "option --speedup needs a value"},
        {{"--speedup", "-1"}, "bad value for --speedup: '-1'"},
        {{"--speedup", "fast"}, "bad value for --speedup: 'fast'"},
        {{"--speedup", "nan"}, "bad value for --speedup: 'nan'"},
        {{"--duration", "0"}, "bad value for --duration: '0'"},
        {{"--duration", "10s"}, "bad value for --duration: '10s'"},
        {{"--home", "1,2,3"}, "bad value for --home: '1,2,3'"},
        {{"--home", "1,2,3,4,5"}, "bad value for --home: '1,2,3,4,5'"},
        {{"--home", "91,0,0,0"}, "bad value for --home: '91,0,0,0'"},
        {{"--home", "0,181,0,0"}, "bad value for --home: '0,181,0,0'"},
        {{"--home", "0,0,0,361"}, "bad value for --home: '0,0,0,361'"},
        {{"--home", "0,,0,0"}, "bad value for --home: '0,,0,0'"},
        {{"--serial0", "tcp:0"}, "bad value for --serial0: 'tcp:0'"},
        {{"--serial0", "tcp:65536"}, "bad value for --serial0: 'tcp:65536'"},
        {{"--serial0", "tcp:57.5"}, "bad value for --serial0: 'tcp:57.5'"},
        {{"--serial3", "udp:1"}, "bad value for --serial3: 'udp:1'"},
        {{"--serial4", "none"}, "unknown option '--serial4'"},
        {{"--frame", "plane"}, "bad value for --frame: 'plane'"},
        {{"--state-dir", ""}, "bad value for --state-dir: ''"},
        {{"--seed"}, "option --seed needs a value"},
        {{"--seed", "-3"}, "bad value for --seed: '-3'"},
        {{"--seed", "12x"}, "bad value for --seed: '12x'"},
        {{"--fault"}, "option --fault needs a value"},
        {{"--fault", "bmi270:melt"}, "bad fault 'bmi270:melt': unknown kind or bad argument"},
        {{"--ms5611"}, "option --ms5611 needs a value"},
        {{"--ms5611", "2"}, "bad value for --ms5611: '2'"},
        {{"--ms5611", "-1"}, "bad value for --ms5611: '-1'"},
        {{"--lift", "10"}, "bad value for --lift: '10'"},
        {{"--lift", "10:0@5"}, "bad value for --lift: '10:0@5'"},
        {{"--lift", "10:1@-1"}, "bad value for --lift: '10:1@-1'"},
        {{"--lift", "20000:1@0"}, "bad value for --lift: '20000:1@0'"},
        {{"--lift", "10:1@5x"}, "bad value for --lift: '10:1@5x'"},
        {{"--imu2", "mpu6000"}, "bad value for --imu2: 'mpu6000'"},
        {{"--truth"}, "option --truth needs a value"},
        {{"--truth", ""}, "bad value for --truth: ''"},
        {{"--compass-iron", "0:1,2,3"}, "bad value for --compass-iron: '0:1,2,3'"},
        {{"--compass-iron", "1:1,2"}, "bad value for --compass-iron: '1:1,2'"},
        {{"--compass-iron", "1:5001,0,0"}, "bad value for --compass-iron: '1:5001,0,0'"},
        {{"--compass-iron", "1:nan,0,0"}, "bad value for --compass-iron: '1:nan,0,0'"},
        {{"--compass-iron", "2:1,2,3x"}, "bad value for --compass-iron: '2:1,2,3x'"},
        {{"--compass-mount", "1:0,0,181"}, "bad value for --compass-mount: '1:0,0,181'"},
        {{"--compass-motor", "9:1,2,3"}, "bad value for --compass-motor: '9:1,2,3'"},
    };
    for (const Case &c : cases) {
        // New options and a new error for each row, so nothing left by the previous one can make a
        // check pass.
        sim::SimOptions opts;
        std::string error;
        EXPECT_FALSE(parse(c.args, opts, error)) << c.args[0];
        EXPECT_EQ(error, c.error);
    }
}

TEST(SimOptions, BarometerOptionsAreTaken)
{
    sim::SimOptions opts;
    std::string error;
    // Bus numbers start at 0, so -1 can mean that no sensor is fitted.
    EXPECT_EQ(opts.ms5611_bus, -1) << "no MS5611 by default";
    EXPECT_FALSE(opts.has_lift);
    // The lift form is OFFSET:RATE@START: -2.5:0.5@30 is an offset of -2.5 m at 0.5 m/s from 30 s
    // on. The offset carries the direction; a rate of 0 is refused in the table above.
    ASSERT_TRUE(parse({"--ms5611", "1", "--lift", "-2.5:0.5@30", "--fault", "lps22h:freeze@30"},
                      opts, error))
        << error;
    EXPECT_EQ(opts.ms5611_bus, 1);
    EXPECT_TRUE(opts.has_lift);
    EXPECT_EQ(opts.lift_offset_m, -2.5);
    EXPECT_EQ(opts.lift_rate_m_s, 0.5);
    EXPECT_EQ(opts.lift_start_s, 30.0);
    // at() throws if the fault was not stored, which fails the test instead of reading past the
    // end of the vector.
    EXPECT_EQ(opts.faults.at(0).device, "lps22h");
}

TEST(SimOptions, SeedAndFaultsAreTakenAndTheEnvironmentAddsFaults)
{
    sim::SimOptions opts;
    std::string error;
    EXPECT_EQ(opts.seed, 1u) << "default seed";
    // Repeating --fault adds to the list, whereas most options hold a single value.
    ASSERT_TRUE(parse({"--seed", "42", "--fault", "bmi270:stop@20", "--fault", "icm42688:fifo@3"},
                      opts, error))
        << error;
    EXPECT_EQ(opts.seed, 42u);
    ASSERT_EQ(opts.faults.size(), 2u);
    EXPECT_EQ(opts.faults[0].device, "bmi270");
    EXPECT_EQ(opts.faults[1].kind, sim::DeviceFault::Kind::FIFO);
    // The environment text holds several faults separated by commas. They join those of the
    // command line: 2 + 2 = 4.
    ASSERT_TRUE(sim::add_env_faults("icm42688:noise=4,bmi270:freeze@1+2", opts, error)) << error;
    EXPECT_EQ(opts.faults.size(), 4u);
    // getenv gives a null pointer for an unset variable, so null must be accepted and not
    // reported.
    ASSERT_TRUE(sim::add_env_faults(nullptr, opts, error));
    // One bad entry fails the whole call, even after a good one, and the message quotes only the
    // bad entry.
    EXPECT_FALSE(sim::add_env_faults("bmi270:stop,x", opts, error));
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // check that ignores the rest of the message.
    EXPECT_EQ(error.rfind("HALVARK_SIM_FAULTS: bad fault 'x'", 0), 0u) << error;
}

TEST(SimOptions, DefaultsFileIsReadWholeOrRefusedClearly)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/hk_defaultsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string good = dir + "/good.parm";
    const std::string big = dir + "/big.parm";
    FILE *f = fopen(good.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("LOG_DISARMED 1\nLOG_FILE_MB_FREE 10\n", f);
    // Closing flushes the buffered text; the reader opens the file by its path and would otherwise
    // miss it.
    fclose(f);
    f = fopen(big.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 5000; i++) {
        fputs("SCHED_LOOP_RATE 50\n", f); // 19 bytes a line: 95 000 bytes
    }
    fclose(f);

    std::string text;
    std::string error;
    ASSERT_TRUE(sim::read_defaults_file(good, text, error)) << error;
    EXPECT_EQ(text, "LOG_DISARMED 1\nLOG_FILE_MB_FREE 10\n");

    // On Linux fopen can open a directory for reading and only the read itself fails, so the last
    // row needs the reader to check for read errors as well as open errors.
    const struct {
        std::string path;
        const char *message;
    } refused[] = {
        {dir + "/missing.parm", "cannot read defaults file"},
        {big, "is larger than 64 KiB"},
        {dir, "cannot read defaults file"}, // a directory
    };
    for (const auto &c : refused) {
        // Without this, a message from the previous row could satisfy the searches below.
        error.clear();
        EXPECT_FALSE(sim::read_defaults_file(c.path, text, error)) << c.path;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.path << ": " << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << "the message names the file";
    }
    (void)system(("rm -rf '" + dir + "'").c_str());
}

TEST(SimOptions, DefaultsLinesAreCheckedOneByOne)
{
    // The checker asks this callback whether a name exists, so the test needs no real parameter
    // table. Only these two names are known, which makes the misspelt LOG_DISARMD an error.
    const auto known = [](const char *name) {
        return std::string(name) == "LOG_DISARMED" || std::string(name) == "SCHED_LOOP_RATE";
    };
    // Space, tab, comma and equals sign all separate name and value, and a carriage return before
    // the newline is ignored. @READONLY may follow the value, but only as the last word.
    const struct {
        const char *text;
        const char *error; // empty: accepted
    } cases[] = {
        {"LOG_DISARMED 1\n", ""},
        {"# a comment\n\n   \nLOG_DISARMED\t1\r\nSCHED_LOOP_RATE=100\n", ""},
        {"LOG_DISARMED 1 @READONLY", ""},
        {"LOG_DISARMED,-2.5e1", ""},
        {"LOG_DISARMED 1\nLOG_DISARMD 1\n", "line 2: unknown parameter LOG_DISARMD"},
        {"LOG_DISARMED one\n", "line 1: bad value 'one' for LOG_DISARMED"},
        {"LOG_DISARMED 1x\n", "line 1: bad value '1x' for LOG_DISARMED"},
        {"LOG_DISARMED\n", "line 1: expected NAME VALUE"},
        {"LOG_DISARMED 1 2\n", "line 1: expected NAME VALUE"},
        {"LOG_DISARMED 1 @READONLY extra\n", "line 1: expected NAME VALUE"},
    };
    for (const auto &c : cases) {
        std::string error;
        const bool ok = sim::check_defaults_text(c.text, known, error);
        EXPECT_EQ(ok, c.error[0] == '\0') << c.text;
        // Accepted rows expect an empty string, so a successful check must leave the error
        // untouched.
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(StateDir, CreatesNestedDirectoryAndWipesStateFiles)
{
    char tmpl[] = "/tmp/hk_state_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Neither a nor b exists yet, so the parent has to be created before the directory itself.
    const std::string dir = std::string(tmpl) + "/a/b";
    std::string error;
    ASSERT_TRUE(sim::prepare_state_dir(dir, false, error)) << error;

    const std::string flash = sim::state_path(dir, sim::STATE_FLASH_FILE);
    FILE *f = fopen(flash.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The directory exists by now; preparing it again must succeed and leave its contents alone.
    ASSERT_TRUE(sim::prepare_state_dir(dir, false, error));
    EXPECT_EQ(access(flash.c_str(), F_OK), 0) << "kept without --wipe";
    ASSERT_TRUE(sim::prepare_state_dir(dir, true, error));
    EXPECT_NE(access(flash.c_str(), F_OK), 0) << "removed by --wipe";

    // An existing path is not enough: a regular file in the directory's place has to be refused.
    const std::string file_not_dir = std::string(tmpl) + "/plain";
    f = fopen(file_not_dir.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_FALSE(sim::prepare_state_dir(file_not_dir, false, error));
    EXPECT_NE(error.find("is not a directory"), std::string::npos) << error;

    std::string cmd = std::string("rm -rf ") + tmpl;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

} // namespace
