// The fixed records other components write through the logger, read back
// from the card by the independent reader of tools/: every field in its
// place with its value (cm-based position records in metres, NaN
// voltages, the PID flag bits), and the table entries that describe them.

#include "LoggerFakes.hpp"

#include <cstdlib>
#include <functional>
#include <sstream>

namespace {
const LogStructure RECORD_STRUCTURES[] = {
    LOG_CORE_STRUCTURES,
    LOG_COMMON_STRUCTURES,
    TEST_VEHICLE_STRUCTURES,
};
constexpr uint8_t NUM_RECORD_STRUCTURES = sizeof(RECORD_STRUCTURES) / sizeof(RECORD_STRUCTURES[0]);

// Everything LogStructure.hpp describes, for the id and length checks.
const LogStructure ALL[] = {LOG_CORE_STRUCTURES, LOG_COMMON_STRUCTURES, LOG_SCHEDULER_STRUCTURES,
                            LOG_MONITOR_STRUCTURES};

double f(float v)
{
    return static_cast<double>(v);
}
const double NAN_FIELD = std::nan("");

// The rows of a --csv output after the header, as numbers ("nan" as NaN);
// the reader's note about a record cut at the end of the log is skipped.
std::vector<std::vector<double>> rows_of(const std::string &csv)
{
    std::vector<std::vector<double>> rows;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line); // labels
    while (std::getline(in, line)) {
        if (line.find(": warning: ") != std::string::npos) {
            continue;
        }
        std::vector<double> row;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) {
            row.push_back(std::strtod(cell.c_str(), nullptr));
        }
        rows.push_back(row);
    }
    return rows;
}

HK_PIDInfo pid_info(float base, bool limit, bool pd_limit, bool reset, bool i_set)
{
    HK_PIDInfo info{};
    float *fields[] = {&info.target, &info.actual, &info.error, &info.P,    &info.I,
                       &info.D,      &info.FF,     &info.DFF,   &info.Dmod, &info.slew_rate};
    for (size_t i = 0; i < 10; i++) {
        *fields[i] = base + 0.25f * static_cast<float>(i);
    }
    info.limit = limit;
    info.PD_limit = pd_limit;
    info.reset = reset;
    info.I_term_set = i_set;
    return info;
}
} // namespace

class LoggerRecords : public LoggerFixture {};

// Each case writes one record; the reader's row for that message must hold
// the write's time and the values after it, in the table's field order.
// Cases of one message name are checked in writing order.
TEST_F(LoggerRecords, EachRecordReadsBackFieldByField)
{
    sv.mission_items = -1; // no start-of-log CMD records among the cases' own
    start(1, 16, RECORD_STRUCTURES, NUM_RECORD_STRUCTURES);
    run_until_logging();
    sv.power_flags = 0x0123;
    sv.accumulated_power_flags = 0x4567;
    sv.safety = 1; // safety on

    mavlink_command_int_t cmd{};
    cmd.param1 = 1.5f;
    cmd.param2 = -2.5f;
    cmd.param3 = 3.25f;
    cmd.param4 = 400.0f;
    cmd.x = -353632610;
    cmd.y = 1491652300;
    cmd.z = 584.5f;
    cmd.command = 400;
    cmd.target_system = 1;
    cmd.target_component = 2;
    cmd.frame = 6;
    mavlink_radio_t radio{};
    radio.rxerrors = 65535;
    radio.fixed = 17;
    radio.rssi = 200;
    radio.remrssi = 180;
    radio.txbuf = 95;
    radio.noise = 40;
    radio.remnoise = 41;

    struct Case {
        const char *name;
        std::function<void()> write;
        std::vector<double> fields; // after TimeUS
        uint64_t time_us;           // 0: the clock at the write
    };
    mavlink_mission_item_int_t wp{};
    wp.seq = 7;
    wp.command = 16;
    wp.param1 = 3.0f;
    wp.param4 = -0.5f;
    wp.x = -353632610;
    wp.y = 1491652300;
    wp.z = 12.25f;
    wp.frame = 3;
    mavlink_mission_item_int_t jump{};
    jump.seq = 308;
    jump.command = 177;
    jump.param1 = 1.0f;
    jump.param2 = -1.0f;
    const std::vector<Case> cases = {
        {"CMD",
         [&] { logger->Write_Mission_Cmd(9, wp); },
         {9, 7, 16, 3.0, 0.0, 0.0, -0.5, -353632610 * 1e-7, 1491652300 * 1e-7, 12.25, 3},
         0},
        {"CMD",
         [&] { logger->Write_Mission_Cmd(309, jump); },
         {309, 308, 177, 1.0, -1.0, 0.0, 0.0, 0, 0, 0.0, 0},
         0},
        {"PIDR",
         [&] { logger->Write_PID(LOG_PIDR_MSG, pid_info(1.0f, true, false, true, false)); },
         {1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5, 2.75, 3.0, 3.25, 5},
         0},
        {"PIDS",
         [&] { logger->Write_PID(LOG_PIDS_MSG, pid_info(-4.0f, false, true, false, true)); },
         {-4.0, -3.75, -3.5, -3.25, -3.0, -2.75, -2.5, -2.25, -2.0, -1.75, 10},
         0},
        {"PIDE",
         [&] { logger->Write_PID(LOG_PIDE_MSG, pid_info(0.5f, true, true, true, true)); },
         {0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5, 2.75, 15},
         0},
        {"POWR", [&] { logger->Write_Power(); }, {NAN_FIELD, NAN_FIELD, 0x0123, 0x4567, 1}, 0},
        // Armed: bit 2 joins the switch state.
        {"POWR",
         [&] {
             logger->set_vehicle_armed(true);
             logger->Write_Power();
         },
         {NAN_FIELD, NAN_FIELD, 0x0123, 0x4567, 5},
         0},
        {"MAVC",
         [&] { logger->Write_Command(cmd, 255, 190, MAV_RESULT_TEMPORARILY_REJECTED, true); },
         {1, 2, 255, 190, 6, 400, 1.5, -2.5, 3.25, 400.0, -353632610, 1491652300, 584.5, 1, 1},
         0},
        {"MAVC",
         [&] { logger->Write_Command(cmd, 3, 4, MAV_RESULT_ACCEPTED, false); },
         {1, 2, 3, 4, 6, 400, 1.5, -2.5, 3.25, 400.0, -353632610, 1491652300, 584.5, 0, 0},
         0},
        {"RAD", [&] { logger->Write_Radio(radio); }, {200, 180, 95, 40, 41, 65535, 17}, 0},
        {"RSSI", [&] { logger->Write_RSSI(0.5f, 80.0f); }, {0.5, 80.0}, 0},
        {"RSSI", [&] { logger->Write_RSSI(0.0f, -1.0f); }, {0.0, -1.0}, 0},
        {"CSRV",
         [&] {
             logger->Write_ServoStatus(123456789, 7, 45.5f, -1.25f, 30.0f, 88, 44.0f, 7.5f, 0.75f,
                                       41.0f, 36.5f, 0x81);
         },
         {7, 45.5, -1.25, 30.0, 88, 44.0, 7.5, 0.75, 41.0, 36.5, 0x81},
         123456789},
        {"SRTL",
         [&] { logger->Write_SRTL(true, 12, 300, 0, Vector3<float>(1.5f, -2.25f, 0.75f)); },
         {1, 12, 300, 0, 1.5, -2.25, 0.75},
         0},
        {"SRTL",
         [&] { logger->Write_SRTL(false, 0, 500, 11, Vector3<float>()); },
         {0, 0, 500, 11, 0, 0, 0},
         0},
        {"PSCN",
         [&] {
             logger->Write_PSCN(1250.0f, 1200.0f, 150.0f, 140.0f, 130.0f, 25.0f, -30.0f, 12.5f);
         },
         {f(1250.0f * 0.01f), f(1200.0f * 0.01f), f(150.0f * 0.01f), f(140.0f * 0.01f),
          f(130.0f * 0.01f), f(25.0f * 0.01f), f(-30.0f * 0.01f), f(12.5f * 0.01f)},
         0},
        {"PSCE",
         [&] { logger->Write_PSCE(-800.0f, -790.0f, -60.0f, -55.0f, -50.0f, 5.0f, 10.0f, -2.0f); },
         {f(-800.0f * 0.01f), f(-790.0f * 0.01f), f(-60.0f * 0.01f), f(-55.0f * 0.01f),
          f(-50.0f * 0.01f), f(5.0f * 0.01f), f(10.0f * 0.01f), f(-2.0f * 0.01f)},
         0},
    };

    std::map<std::string, std::vector<std::pair<uint64_t, const Case *>>> expected;
    for (const Case &c : cases) {
        sv.now_us += 1000;
        c.write();
        expected[c.name].emplace_back(c.time_us != 0 ? c.time_us : sv.now_us, &c);
    }
    flush();

    const std::string path = "/HKV/LOGS/00000001.BIN";
    std::string out;
    ASSERT_EQ(reader(path, "--check", out), 0) << out;
    for (const auto &e : expected) {
        ASSERT_EQ(reader(path, "--csv " + e.first, out), 0) << out;
        const std::vector<std::vector<double>> rows = rows_of(out);
        ASSERT_EQ(rows.size(), e.second.size()) << e.first << "\n" << out;
        for (size_t r = 0; r < rows.size(); r++) {
            const Case &c = *e.second[r].second;
            ASSERT_EQ(rows[r].size(), c.fields.size() + 1) << c.name << " row " << r << "\n" << out;
            EXPECT_EQ(rows[r][0], static_cast<double>(e.second[r].first)) << c.name << " row " << r;
            for (size_t i = 0; i < c.fields.size(); i++) {
                if (std::isnan(c.fields[i])) {
                    EXPECT_TRUE(std::isnan(rows[r][i + 1]))
                        << c.name << " row " << r << " field " << i + 1;
                } else {
                    EXPECT_EQ(rows[r][i + 1], c.fields[i])
                        << c.name << " row " << r << " field " << i + 1;
                }
            }
        }
    }
}

// RCOU carries outputs 1-14 whenever the board has outputs, RCO2 15-18
// only when it has more than 14; outputs it lacks read 0.
TEST_F(LoggerRecords, OutputPulsesGoIntoOneOrTwoRecords)
{
    start(1, 16, RECORD_STRUCTURES, NUM_RECORD_STRUCTURES);
    run_until_logging();
    struct Case {
        uint8_t outputs;
        bool rcou, rco2;
    };
    const Case cases[] = {{16, true, true}, {8, true, false}, {0, false, false}, {15, true, true}};
    std::vector<std::vector<double>> want_rcou, want_rco2;
    for (const Case &c : cases) {
        sv.outputs.clear();
        for (uint8_t i = 0; i < c.outputs; i++) {
            sv.outputs.push_back(static_cast<uint16_t>(1000 + 10 * i));
        }
        sv.now_us += 1000;
        logger->Write_RCOUT();
        // Output i (0-based) carries 1000 + 10 i µs; absent ones read 0.
        std::vector<double> rcou{static_cast<double>(sv.now_us)},
            rco2{static_cast<double>(sv.now_us)};
        for (uint8_t i = 0; i < 18; i++) {
            (i < 14 ? rcou : rco2).push_back(i < c.outputs ? 1000.0 + 10.0 * i : 0.0);
        }
        if (c.rcou) {
            want_rcou.push_back(rcou);
        }
        if (c.rco2) {
            want_rco2.push_back(rco2);
        }
    }
    flush();
    const std::string path = "/HKV/LOGS/00000001.BIN";
    std::string out;
    ASSERT_EQ(reader(path, "--csv RCOU", out), 0) << out;
    EXPECT_EQ(rows_of(out), want_rcou) << out;
    ASSERT_EQ(reader(path, "--csv RCO2", out), 0) << out;
    EXPECT_EQ(rows_of(out), want_rco2) << out;
}

// Each entry's length must match its letters (the reader refuses a log
// whose FMT says otherwise), units and multipliers must give one letter
// per field, and no two records may share an id.
TEST_F(LoggerRecords, TableEntriesAreConsistentAndIdsUnique)
{
    std::set<uint8_t> ids;
    for (const LogStructure &s : ALL) {
        const size_t n = strlen(s.format);
        EXPECT_EQ(s.msg_len, HK_LogFormat::record_length(s.format)) << s.name;
        EXPECT_EQ(strlen(s.units), n) << s.name;
        EXPECT_EQ(strlen(s.multipliers), n) << s.name;
        EXPECT_EQ(static_cast<size_t>(std::count(s.labels, s.labels + strlen(s.labels), ',')) + 1,
                  n)
            << s.name;
        // What the FMT record has room for: name 4, format 16, labels 64.
        EXPECT_LE(strlen(s.name), 4U) << s.name;
        EXPECT_LE(n, 16U) << s.name;
        EXPECT_LE(strlen(s.labels), 64U) << s.name << ": labels cut in the FMT record";
        EXPECT_TRUE(ids.insert(s.msg_type).second)
            << s.name << " reuses id " << unsigned(s.msg_type);
    }
}
