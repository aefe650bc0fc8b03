// The node's log records, read back from the log file by the independent
// reader of tools/: CANS (the interface's statistics and the node's send
// counters, once a second) and CAND (a node's identity, once per node and
// log, from its GetNodeInfo answer). Expected values are the ones the test
// put in, the unique-id words written out by hand from the bytes (first
// byte least significant).
#include "can/HK_DroneCAN_DNA_Server.hpp"
#include "tests/can/DroneCANFixture.hpp"
#include "tests/core/logger/LoggerFakes.hpp"

#include <sstream>
#include <string>

namespace can_test {
namespace {

namespace up = HK_DSDL::uavcan::protocol;

// A logger on the fake card, outside any test of its own.
class LogHarness : public LoggerFixture {
public:
    void TestBody() override {}
    using LoggerFixture::flush;
    using LoggerFixture::logger;
    using LoggerFixture::reader;
    using LoggerFixture::run_until_logging;
    using LoggerFixture::start;
};

// The interface with statistics the test sets.
class StatsIface : public FakeCANIface {
public:
    bus_stats_t stats{};
    const bus_stats_t *get_statistics() const override { return &stats; }
};

// A server over its own bytes that sees the log as started.
class LoggingDNA : public HK_DroneCAN_DNA_Server {
public:
    explicit LoggingDNA(HK_DroneCAN &node)
        : HK_DroneCAN_DNA_Server(node, node.get_canard_iface(), 0)
    {
    }
    uint8_t table[1024] = {};

protected:
    bool table_read(uint16_t offset, void *dst, uint16_t n) override
    {
        memcpy(dst, &table[offset], n);
        return true;
    }
    bool table_write(uint16_t offset, const void *src, uint16_t n) override
    {
        memcpy(&table[offset], src, n);
        return true;
    }
    bool logging_started() const override { return true; }
};

// The rows of one record type, without the reader's warnings.
std::vector<std::string> rows_of(LogHarness &log, const char *type, std::string &header)
{
    std::string out;
    EXPECT_EQ(log.reader("/HKV/LOGS/00000001.BIN", std::string("--csv ") + type, out), 0) << out;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, header);
    std::vector<std::string> rows;
    while (std::getline(lines, line)) {
        if (line.find(": warning: ") == std::string::npos && !line.empty()) {
            rows.push_back(line);
        }
    }
    return rows;
}

class DroneCANLogRecords : public DroneCANTest {};

TEST_F(DroneCANLogRecords, CansHoldsTheInterfaceStatisticsAndTheNodeCounters)
{
    LogHarness log;
    log.start();
    log.run_until_logging();
    StatsIface stats_iface;
    stats_iface.stats = {12, 13, 14, 11, 15, 16, 17, 18, 19, 20, 0, 0, 0};
    size_t raw_commands = 0;
    uint64_t logged_at_us = 0;
    on_board([&] {
        TestNode n;
        start(n);
        n._esc_bm.set(0x3);
        n.active_channels = 0x3;
        n.pulses[0] = 1500;
        n.pulses[1] = 1600;
        HK_HAL::get_HAL_mutable().can[0] = &stats_iface;
        for (int i = 0; i < 3; i++) {
            n.SRV_push_servos();
        }
        raw_commands = messages(1030, RAW_COMMAND_SIG).size();
        // The first pass after start-up logs (a second has passed); the
        // next one within the second does not.
        logged_at_us = n.now_us + 1000000;
        pass(n, logged_at_us);
        pass(n, logged_at_us + 500000);
        HK_HAL::get_HAL_mutable().can[0] = nullptr;
    });
    log.flush();
    std::string header;
    const std::vector<std::string> rows = rows_of(log, "CANS", header);
    EXPECT_EQ(header, "TimeUS,I,T,Trq,Trej,Tov,Tto,Tab,R,Rov,Rer,Bo,Etx,Stx,Ftx");
    ASSERT_EQ(raw_commands, 3u);
    ASSERT_EQ(rows.size(), 1u);
    // Time, driver 0, transmit success 11, requests 12, rejected 13,
    // overflow 14, timed out 15, aborted 16, received 17, receive overflow
    // 18, receive errors 19, bus-off 20, then 3 ESC sends, no actuator
    // sends, no failures.
    EXPECT_EQ(rows[0], std::to_string(logged_at_us) + ",0,11,12,13,14,15,16,17,18,19,20,3,0,0");
}

TEST_F(DroneCANLogRecords, CandHoldsEachNodesIdentityOncePerLog)
{
    LogHarness log;
    log.start();
    log.run_until_logging();
    struct Peer {
        uint8_t node_id;
        uint8_t first_byte; // unique id bytes first_byte, first_byte + 1, ...
        const char *name;
        uint8_t major, minor;
        uint32_t commit;
        const char *uid1, *uid2; // the two words, written out by hand
    };
    const Peer peers[] = {
        {60, 0x00, "org.test.flow", 3, 7, 0xDEADBEEFU, "506097522914230528",
         "1084818905618843912"}, // 0x0706050403020100, 0x0F0E0D0C0B0A0908
        {125, 0xF0, "gnss", 0, 255, 0, "17867739004052632048",
         "18446460386757245432"}, // 0xF7F6F5F4F3F2F1F0, 0xFFFEFDFCFBFAF9F8
    };
    on_board([&] {
        TestNode n;
        start(n);
        LoggingDNA d(n);
        ASSERT_TRUE(d.init(n.unique_id(), 16, 10));
        for (int round = 0; round < 2; round++) { // the second answers log nothing
            for (const Peer &p : peers) {
                up::GetNodeInfo::Response rsp{};
                for (uint8_t i = 0; i < 16; i++) {
                    rsp.hardware_version.unique_id[i] = uint8_t(p.first_byte + i);
                }
                rsp.software_version.major = p.major;
                rsp.software_version.minor = p.minor;
                rsp.software_version.vcs_commit = p.commit;
                rsp.name.len = uint8_t(strlen(p.name));
                memcpy(rsp.name.data, p.name, rsp.name.len);
                Canard::RxTransfer t{};
                t.source_node_id = p.node_id;
                d.handle_node_info(t, rsp);
            }
        }
    });
    log.flush();
    std::string header;
    const std::vector<std::string> rows = rows_of(log, "CAND", header);
    EXPECT_EQ(header, "TimeUS,NodeId,UID1,UID2,Name,Major,Minor,Version");
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const Peer &p = peers[i];
        const std::string fields = rows[i].substr(rows[i].find(',') + 1);
        EXPECT_EQ(fields, std::to_string(p.node_id) + "," + p.uid1 + "," + p.uid2 + "," + p.name +
                              "," + std::to_string(p.major) + "," + std::to_string(p.minor) + "," +
                              std::to_string(p.commit));
    }
}

} // namespace
} // namespace can_test
