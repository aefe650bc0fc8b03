// halvark-sim with DroneCAN sensor nodes that obtain their ids from the
// board's allocator (--can KIND@dna), judged from the card's logs across
// restarts on the same state directory: the first node gets 125 and keeps
// it after a restart, a second device gets 124 (the CAND records, the
// rangefinder's registration); a node reporting health 2 blocks arming
// with its id until it reports healthy (CAN_D1_UC_OPTION bit 3 lets it
// pass); another device answering from a recorded id is a duplicate; with
// every id recorded a new device gets none.
#include "can/HK_DroneCAN_DNA_Server.hpp"
#include "sim/board/BoardFlash.hpp"
#include "storage/StorageManager.hpp"
#include "tests/board_port/StorageFixture.hpp"
#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::Row;

const char *const DRONECAN =
    "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nRNGFND1_TYPE 24\nFLOW_TYPE 6\nLOG_BITMASK 2162687\n";

class DroneCANAllocationSim : public sim_log::SimLogFixture {
protected:
    // (node id, name) of each CAND record of the copied log.
    std::vector<std::pair<int, std::string>> nodes()
    {
        std::vector<std::pair<int, std::string>> out;
        for (const Row &r : records("CAND")) {
            out.push_back({int(num(r, "NodeId")), r.at("Name")});
        }
        return out;
    }
    // The DroneCAN pre-arm texts of the copied log, with their times (s).
    std::vector<std::pair<double, std::string>> dronecan_prearm()
    {
        std::vector<std::pair<double, std::string>> out;
        for (const Row &r : records("MSG")) {
            if (r.at("Message").rfind("PreArm: DroneCAN: ", 0) == 0) {
                out.push_back({num(r, "TimeUS") * 1e-6, r.at("Message")});
            }
        }
        return out;
    }
    // Between two runs, with the board's storage over the state
    // directory's flash: records a device under every id from 1 to 125
    // that the table does not hold yet, as earlier allocations would have.
    void fill_node_table()
    {
        hk_test::on_board([&] {
            std::string error;
            sim::BoardFlash flash;
            ASSERT_TRUE(flash.open(dir + "/state", error)) << error;
            hk_test::TestServices services;
            ChibiOS::Storage storage(services, nullptr);
            StorageManager::set_store(&storage, nullptr);
            const StorageAccess table(StorageManager::StorageCANDNA);
            bool own_found = false;
            for (uint8_t id = 1; id <= 125; id++) {
                HK_DroneCAN_DNA_Server::NodeData d{};
                ASSERT_TRUE(table.read_block(&d, uint16_t(2 + 7 * id), 7));
                const bool zero =
                    std::all_of(d.hwid_hash, d.hwid_hash + 6, [](uint8_t b) { return b == 0; });
                if (!zero && d.crc == HK_DroneCAN_DNA_Server::crc8(d.hwid_hash, 6)) {
                    own_found = own_found || id == 10;
                    continue; // the board's own record, or an earlier device's
                }
                uint8_t uid[16];
                for (uint8_t i = 0; i < 16; i++) {
                    uid[i] = uint8_t(id * 16 + i);
                }
                HK_DroneCAN_DNA_Server::get_hash(d, uid, 16);
                ASSERT_TRUE(table.write_block(uint16_t(2 + 7 * id), &d, 7));
            }
            EXPECT_TRUE(own_found) << "the board did not record itself";
            for (int t = 0; t < 5000; t++) {
                storage._timer_tick();
                chThdSleepMilliseconds(1);
            }
            for (uint16_t line = 0; line < ChibiOS::Storage::NUM_LINES; line++) {
                ASSERT_FALSE(storage.line_dirty(line)) << "line " << line << " not on flash";
            }
            StorageManager::set_store(nullptr, nullptr);
        });
    }
};

TEST_F(DroneCANAllocationSim, IdsSurviveARestartAndANewDeviceGetsTheNext)
{
    run_for(20, "--can flow@dna", DRONECAN);
    const std::vector<std::pair<int, std::string>> first = {{125, "org.halvark.sim.flow"}};
    EXPECT_EQ(nodes(), first);
    EXPECT_FALSE(records("OF").empty()); // the node runs as 125

    // Same state directory: the flow node is remembered, the rangefinder
    // is new and gets the next free id down.
    run_for(30, "--can flow@dna --can rangefinder@dna", DRONECAN, NO_PORTS, false, "00000002.BIN");
    const std::vector<std::pair<int, std::string>> second = {{125, "org.halvark.sim.flow"},
                                                             {124, "org.halvark.sim.rangefinder"}};
    std::vector<std::pair<int, std::string>> got = nodes();
    std::sort(got.begin(), got.end(), [](const auto &a, const auto &b) { return a > b; });
    EXPECT_EQ(got, second);
    EXPECT_NE(console.find("RangeFinder[0]: added DroneCAN node 124 addr 0"), std::string::npos)
        << console;
    EXPECT_FALSE(records("RFND").empty());
}

TEST_F(DroneCANAllocationSim, FullTableGivesANewDeviceNoId)
{
    run_for(10, "", DRONECAN); // the board records itself under its id, 10
    fill_node_table();
    run_for(20, "--can allocatee@dna", DRONECAN, NO_PORTS, false, "00000002.BIN");
    EXPECT_NE(console.find("GCS text (severity 3): UC Node Alloc Failed!"), std::string::npos)
        << console;
    // Answered with no id, the device never joins the bus as a node: no
    // node information is asked of it, so no CAND record. A full table
    // does not block arming.
    EXPECT_TRUE(nodes().empty());
    EXPECT_TRUE(dronecan_prearm().empty());
}

TEST_F(DroneCANAllocationSim, UnhealthyNodeBlocksArmingUntilHealthy)
{
    // Health 2 for the first 50 s; the pre-arm texts every 30 s from the
    // first pass (about 9 s): two with the node, none after.
    const struct {
        const char *option;
        size_t reports;
    } cases[] = {{"0", 2}, {"8", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        run_for(75, "--can rangefinder@dna --can-fault rangefinder:0:unhealthy@0+50",
                std::string(DRONECAN) + "CAN_D1_UC_OPTION " + c.option + "\n");
        const auto texts = dronecan_prearm();
        ASSERT_EQ(texts.size(), c.reports);
        for (const auto &t : texts) {
            EXPECT_EQ(t.second, "PreArm: DroneCAN: Node 125 unhealthy!");
            EXPECT_LT(t.first, 50.0);
        }
        // A report after 50 s still went out (other checks fail on the
        // bench), without the node.
        bool later = false;
        for (const Row &r : records("MSG")) {
            later = later ||
                    (r.at("Message").rfind("PreArm: ", 0) == 0 && num(r, "TimeUS") * 1e-6 > 55.0);
        }
        EXPECT_TRUE(later);
    }
}

TEST_F(DroneCANAllocationSim, AnotherDeviceOnARecordedIdIsADuplicate)
{
    run_for(20, "--can flow@dna", DRONECAN);
    // A rangefinder set to the flow node's id 125: its unique id is not
    // the recorded one. The text is the first 15 characters of its name;
    // the ground station's status text holds 50 characters of it.
    run_for(20, "--can rangefinder@125", DRONECAN, NO_PORTS, false, "00000002.BIN");
    const std::string full = "PreArm: DroneCAN: Duplicate Node org.halvark.sim../125!";
    const auto texts = dronecan_prearm();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front().second, full.substr(0, 50));
}

} // namespace
