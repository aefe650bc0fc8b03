// The arming report of the DroneCAN node's own reasons, through the CAN
// manager as the vehicle finds the node: a node table the storage accessor
// cannot reach keeps "PreArm: DroneCAN: Failed to access storage!" while
// every node reports healthy, and an allocation it could not record is
// answered with no id. The simulator's storage never refuses an accessor
// (its flash faults reach the log's flush, not the accessor), so the
// accessor fails here by the store being taken away.
#include "tests/can/DroneCANFixture.hpp"
#include "vehicle/arming/HK_Arming.hpp"

#include <string>
#include <vector>

namespace can_test {
namespace {

namespace dn = HK_DSDL::uavcan::protocol::dynamic_node_id;
namespace up = HK_DSDL::uavcan::protocol;

constexpr uint64_t ALLOCATION_SIG = 0x0B2A812620A11D40ULL;

class CanArming : public HK_Arming {
public:
    CanArming() { checks_to_perform.set(int32_t(CHECK_SYSTEM)); }
    bool check(bool report) { return can_checks(report); }
};

class DroneCANArming : public DroneCANTest {
protected:
    // The node as the manager's DroneCAN driver, started.
    void start_as_driver(TestNode &n)
    {
        configure(1, HK_CAN::DroneCAN);
        mgr->init();
        ASSERT_TRUE(mgr->register_driver(HK_CAN::DroneCAN, &n));
        ASSERT_EQ(HK_DroneCAN::get_dronecan(0), &n);
        iface.sent.clear();
    }
    // The "PreArm: " texts the check sent.
    std::vector<std::string> prearm_texts(CanArming &arming)
    {
        texts().clear();
        (void)arming.check(true);
        std::vector<std::string> out;
        for (const StatusText &t : texts()) {
            if (t.text.rfind("PreArm: ", 0) == 0) {
                out.push_back(t.text);
            }
        }
        return out;
    }
    static void healthy(TestNode &n, uint8_t id)
    {
        up::NodeStatus msg{};
        msg.health = up::NodeStatus::HEALTH_OK;
        Canard::RxTransfer t{};
        t.source_node_id = id;
        n.dna_server().handle_node_status(t, msg);
    }
    // A device asks with its whole unique id in one message; the node id
    // of the server's answer (7 bits from the top of the first byte).
    unsigned ask(TestNode &n, uint8_t seed)
    {
        dn::Allocation msg{};
        msg.first_part_of_unique_id = true;
        msg.unique_id.len = 16;
        for (uint8_t i = 0; i < 16; i++) {
            msg.unique_id.data[i] = uint8_t(seed + i);
        }
        Canard::RxTransfer t{};
        n.dna_server().handle_allocation(t, msg);
        n.get_canard_iface().processTx(false);
        const std::vector<Sent> got = messages(1, ALLOCATION_SIG);
        iface.sent.clear();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() || got.back().payload.empty() ? 255u
                                                         : unsigned(got.back().payload[0] >> 1);
    }
};

TEST_F(DroneCANArming, LostStorageIsReportedWhileEveryNodeIsHealthy)
{
    on_board([&] {
        TestNode n;
        start_as_driver(n);
        CanArming arming;
        EXPECT_TRUE(arming.check(true));
        EXPECT_EQ(ask(n, 0x20), 125u);
        healthy(n, 125);
        EXPECT_TRUE(prearm_texts(arming).empty());

        // The store goes: the next device cannot be recorded.
        StorageManager::set_store(nullptr, nullptr);
        EXPECT_EQ(ask(n, 0x40), 0u);
        const std::vector<std::string> lost = {"PreArm: DroneCAN: Failed to access storage!"};
        EXPECT_EQ(prearm_texts(arming), lost);

        // The store is back and every node reports healthy: the failure
        // is kept for the run.
        StorageManager::set_store(store.get(), nullptr);
        healthy(n, 10);
        healthy(n, 125);
        EXPECT_FALSE(arming.check(false));
        EXPECT_EQ(prearm_texts(arming), lost);
        mgr.reset(); // before the node goes
    });
}

TEST_F(DroneCANArming, NodeThatCannotStartItsTableReportsStorage)
{
    on_board([&] {
        StorageManager::set_store(nullptr, nullptr);
        TestNode n;
        start_as_driver(n);
        EXPECT_NE(log().find("DroneCAN: Failed to start DNA Server"), std::string::npos) << log();
        CanArming arming;
        healthy(n, 10);
        const std::vector<std::string> lost = {"PreArm: DroneCAN: Failed to access storage!"};
        EXPECT_EQ(prearm_texts(arming), lost);
        mgr.reset();
    });
}

} // namespace
} // namespace can_test
