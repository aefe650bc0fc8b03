// The node-id allocation server and its table: the hash and CRC against
// published check values, the table layout in the store, the allocation
// exchange stage by stage (answers read back from the bus with the tests'
// wire decoder), free-id search, moved and duplicate devices, the
// arming reasons, each kept until resolved, and an allocation and a table
// reset over the board's storage on the simulated flash with the power cut
// at each flash operation of their flush.
#include "can/HK_DroneCAN_DNA_Server.hpp"
#include "tests/board_port/StorageFixture.hpp"
#include "tests/can/DroneCANFixture.hpp"

#include <array>
#include <string>

namespace can_test {
namespace {

namespace dn = HK_DSDL::uavcan::protocol::dynamic_node_id;
namespace up = HK_DSDL::uavcan::protocol;

constexpr uint64_t ALLOCATION_SIG = 0x0B2A812620A11D40ULL;
constexpr uint16_t TABLE_AT = 14336; // the node table's place in the store

// A server over its own bytes (or, with on_store, the real storage
// accessor), with a clock, the log state and failures set by the test.
class TestDNA : public HK_DroneCAN_DNA_Server {
public:
    TestDNA(HK_DroneCAN &node, bool on_store = false)
        : HK_DroneCAN_DNA_Server(node, node.get_canard_iface(), 0), _on_store(on_store)
    {
    }
    uint8_t table[1024] = {};
    bool fail_reads = false;
    bool fail_writes = false;
    uint32_t clock_ms = 1000;
    bool logging = false;

protected:
    bool table_read(uint16_t offset, void *dst, uint16_t n) override
    {
        if (fail_reads) {
            return false;
        }
        if (_on_store) {
            return HK_DroneCAN_DNA_Server::table_read(offset, dst, n);
        }
        memcpy(dst, &table[offset], n);
        return true;
    }
    bool table_write(uint16_t offset, const void *src, uint16_t n) override
    {
        if (fail_writes) {
            return false;
        }
        if (_on_store) {
            return HK_DroneCAN_DNA_Server::table_write(offset, src, n);
        }
        memcpy(&table[offset], src, n);
        return true;
    }
    uint32_t now_ms() const override { return clock_ms; }
    bool logging_started() const override { return logging; }

private:
    const bool _on_store;
};

std::vector<uint8_t> uid_of(uint8_t seed)
{
    std::vector<uint8_t> u(16);
    for (int i = 0; i < 16; i++) {
        u[i] = uint8_t(seed + 3 * i);
    }
    return u;
}

const std::vector<uint8_t> OWN_UID = uid_of(0x40);

class DNATest : public DroneCANTest {
protected:
    struct Answer {
        unsigned node_id;
        bool first;
        std::vector<uint8_t> uid;
    };
    // The allocation answers the server broadcast since the last call.
    std::vector<Answer> answers(TestNode &n)
    {
        n.get_canard_iface().processTx(false);
        std::vector<Answer> out;
        for (const Sent &s : messages(1, ALLOCATION_SIG)) {
            EXPECT_EQ(s.id & 0x7Fu, 10u); // from the server's node id
            EXPECT_EQ(s.id >> 24, 16u);
            RefWire::Reader r(s.payload);
            Answer a;
            a.node_id = unsigned(r.get(7));
            a.first = r.get(1) != 0;
            while (r.left() >= 8) {
                a.uid.push_back(uint8_t(r.get(8)));
            }
            out.push_back(a);
        }
        iface.sent.clear();
        return out;
    }
    static void request(TestDNA &d, const std::vector<uint8_t> &part, bool first,
                        uint8_t preferred = 0, uint8_t source = 0)
    {
        dn::Allocation msg{};
        msg.node_id = preferred;
        msg.first_part_of_unique_id = first;
        msg.unique_id.len = uint8_t(part.size());
        std::copy(part.begin(), part.end(), msg.unique_id.data);
        Canard::RxTransfer t{};
        t.source_node_id = source;
        d.handle_allocation(t, msg);
    }
    // The whole exchange in stages of 6, 6 and 4 bytes, 100 ms apart.
    static void allocate(TestDNA &d, const std::vector<uint8_t> &uid, uint8_t preferred = 0)
    {
        request(d, {uid.begin(), uid.begin() + 6}, true, preferred);
        d.clock_ms += 100;
        request(d, {uid.begin() + 6, uid.begin() + 12}, false, preferred);
        d.clock_ms += 100;
        request(d, {uid.begin() + 12, uid.end()}, false, preferred);
        d.clock_ms += 100;
    }
    static void status(TestDNA &d, uint8_t id, uint8_t health)
    {
        up::NodeStatus msg{};
        msg.health = health;
        Canard::RxTransfer t{};
        t.source_node_id = id;
        d.handle_node_status(t, msg);
    }
    static void info(TestDNA &d, uint8_t id, const std::vector<uint8_t> &uid, const char *name)
    {
        up::GetNodeInfo::Response rsp{};
        std::copy(uid.begin(), uid.end(), rsp.hardware_version.unique_id);
        rsp.name.len = uint8_t(strlen(name));
        memcpy(rsp.name.data, name, rsp.name.len);
        Canard::RxTransfer t{};
        t.source_node_id = id;
        d.handle_node_info(t, rsp);
    }
    static std::string prearm(TestDNA &d)
    {
        char buf[64] = {};
        return d.prearm_check(buf, sizeof(buf)) ? "pass" : buf;
    }
};

// FNV-1a 64 check values: "" 0xCBF29CE484222325, "a" 0xAF63DC4C8601EC8C,
// "foobar" 0x85944171F73967E8; folded by hand as (h >> 56) ^ low 56 bits.
// CRC-8 (0x07, init 0) of "123456789" is 0xF4.
TEST(DNAHash, FoldedFnv1aAndCrc8MatchCheckValues)
{
    struct Case {
        const char *text;
        uint8_t hash[6];
    };
    const Case cases[] = {
        {"", {0x25 ^ 0xCB, 0x23, 0x22, 0x84, 0xE4, 0x9C}},
        {"a", {0x8C ^ 0xAF, 0xEC, 0x01, 0x86, 0x4C, 0xDC}},
        {"foobar", {0xE8 ^ 0x85, 0x67, 0x39, 0xF7, 0x71, 0x41}},
    };
    for (const Case &c : cases) {
        HK_DroneCAN_DNA_Server::NodeData d{};
        HK_DroneCAN_DNA_Server::get_hash(d, reinterpret_cast<const uint8_t *>(c.text),
                                         uint8_t(strlen(c.text)));
        EXPECT_EQ(std::vector<uint8_t>(d.hwid_hash, d.hwid_hash + 6),
                  std::vector<uint8_t>(c.hash, c.hash + 6))
            << c.text;
        EXPECT_EQ(d.crc, HK_DroneCAN_DNA_Server::crc8(d.hwid_hash, 6));
    }
    EXPECT_EQ(HK_DroneCAN_DNA_Server::crc8(reinterpret_cast<const uint8_t *>("123456789"), 9),
              0xF4);
}

TEST_F(DNATest, BlankTableIsResetAndHoldsOnlyTheOwnEntry)
{
    on_board([&] {
        TestNode n;
        start(n);
        // The node's own server wrote the store: magic, then its entry.
        const uint8_t *t = &store->bytes[TABLE_AT];
        EXPECT_EQ(t[0], 0x01);
        EXPECT_EQ(t[1], 0xAC);
        HK_DroneCAN_DNA_Server::NodeData own{};
        HK_DroneCAN_DNA_Server::get_hash(own, n.unique_id(), 16);
        for (int id = 0; id <= 125; id++) {
            const uint8_t *rec = &t[2 + 7 * id];
            if (id == 10) {
                EXPECT_EQ(std::vector<uint8_t>(rec, rec + 6),
                          std::vector<uint8_t>(own.hwid_hash, own.hwid_hash + 6));
                EXPECT_EQ(rec[6], own.crc);
            } else {
                EXPECT_EQ(std::vector<uint8_t>(rec, rec + 7), std::vector<uint8_t>(7, 0)) << id;
            }
        }
        for (int i = 2 + 7 * 126; i < 1024; i++) {
            ASSERT_EQ(t[i], 0) << "past the table at " << i;
        }
    });
}

TEST_F(DNATest, AllocationAnswersEachStageThenTheId)
{
    on_board([&] {
        TestNode n;
        start(n);
        TestDNA d(n);
        ASSERT_TRUE(d.init(OWN_UID.data(), 16, 10));
        const std::vector<uint8_t> a = uid_of(1), b = uid_of(2);
        allocate(d, a);
        const auto got = answers(n);
        ASSERT_EQ(got.size(), 3u);
        const size_t sizes[] = {6, 12, 16};
        const unsigned ids[] = {0, 0, 125};
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(got[i].uid, std::vector<uint8_t>(a.begin(), a.begin() + long(sizes[i])));
            EXPECT_EQ(got[i].node_id, ids[i]);
            EXPECT_FALSE(got[i].first);
        }
        // The same device again gets its id; a second one the next below.
        allocate(d, a);
        EXPECT_EQ(answers(n).back().node_id, 125u);
        allocate(d, b);
        EXPECT_EQ(answers(n).back().node_id, 124u);
        // Preferred 124 with 124 and 125 taken: up finds none, down 123.
        allocate(d, uid_of(3), 124);
        EXPECT_EQ(answers(n).back().node_id, 123u);
        // Preferred free id is taken as asked.
        allocate(d, uid_of(4), 50);
        EXPECT_EQ(answers(n).back().node_id, 50u);
        EXPECT_TRUE(d.is_node_id_occupied(50));
    });
}

TEST_F(DNATest, OutOfSequenceLateAndOverlongStagesRestartTheExchange)
{
    struct Step {
        uint32_t after_ms;
        size_t bytes;
        bool first;
        uint8_t source;
        int answer_len; // -1: no answer
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"second first part within 500 ms ignored", {{0, 6, true, 0, 6}, {100, 6, true, 0, -1}}},
        {"first part after 500 ms restarts", {{0, 6, true, 0, 6}, {501, 6, true, 0, 6}}},
        {"follow-up after 500 ms ignored", {{0, 6, true, 0, 6}, {501, 6, false, 0, -1}}},
        {"follow-up at 500 ms counts", {{0, 6, true, 0, 6}, {500, 6, false, 0, 12}}},
        {"follow-up without a first part", {{0, 6, false, 0, -1}}},
        {"over 16 bytes dropped",
         {{0, 6, true, 0, 6}, {10, 6, false, 0, 12}, {10, 6, false, 0, -1}}},
        {"from a node with an id", {{0, 6, true, 42, -1}}},
    };
    for (const Case &c : cases) {
        on_board([&] {
            TestNode n;
            start(n);
            TestDNA d(n);
            ASSERT_TRUE(d.init(OWN_UID.data(), 16, 10));
            const std::vector<uint8_t> u = uid_of(7);
            size_t at = 0;
            for (const Step &s : c.steps) {
                d.clock_ms += s.after_ms;
                std::vector<uint8_t> part;
                for (size_t i = 0; i < s.bytes; i++) {
                    part.push_back(u[(at + i) % 16]);
                }
                request(d, part, s.first, 0, s.source);
                const auto got = answers(n);
                if (s.answer_len < 0) {
                    EXPECT_TRUE(got.empty()) << c.what;
                } else {
                    ASSERT_EQ(got.size(), 1u) << c.what;
                    EXPECT_EQ(got[0].uid.size(), size_t(s.answer_len)) << c.what;
                    at = size_t(s.answer_len);
                }
            }
        });
        next_case();
    }
}

TEST_F(DNATest, FullTableFailsAllocationWithIdZero)
{
    on_board([&] {
        TestNode n;
        start(n);
        TestDNA d(n);
        ASSERT_TRUE(d.init(OWN_UID.data(), 16, 10));
        for (uint8_t id = 1; id <= 125; id++) {
            if (id != 10) {
                ASSERT_TRUE(d.add_node_id_for_unique_id(id, uid_of(uint8_t(id + 100)).data(), 16));
            }
        }
        EXPECT_EQ(d.find_free_node_id(0), 255);
        texts().clear();
        allocate(d, uid_of(99));
        EXPECT_EQ(answers(n).back().node_id, 0u);
        ASSERT_FALSE(texts().empty());
        EXPECT_EQ(texts().back().text, "UC Node Alloc Failed!");
        EXPECT_EQ(texts().back().severity, 3);
    });
}

TEST_F(DNATest, RecordsSurviveARestartAndAMovedDeviceIsRerecorded)
{
    on_board([&] {
        TestNode n;
        start(n);
        uint8_t saved[1024];
        {
            TestDNA d(n);
            ASSERT_TRUE(d.init(OWN_UID.data(), 16, 10));
            allocate(d, uid_of(1));
            allocate(d, uid_of(2));
            memcpy(saved, d.table, sizeof(saved));
        }
        TestDNA d(n);
        memcpy(d.table, saved, sizeof(saved));
        ASSERT_TRUE(d.init(OWN_UID.data(), 16, 10));
        EXPECT_TRUE(d.is_node_id_occupied(125));
        EXPECT_TRUE(d.is_node_id_occupied(124));
        EXPECT_EQ(d.get_node_id_for_unique_id(uid_of(1).data(), 16), 125);
        allocate(d, uid_of(1));
        EXPECT_EQ(answers(n).back().node_id, 125u);
        // uid 2 now answers from id 60, which nobody holds.
        info(d, 60, uid_of(2), "moved");
        EXPECT_FALSE(d.is_node_id_occupied(124));
        EXPECT_TRUE(d.is_node_id_occupied(60));
        EXPECT_TRUE(d.is_node_id_verified(60));
        EXPECT_EQ(d.get_node_id_for_unique_id(uid_of(2).data(), 16), 60);
        EXPECT_EQ(std::vector<uint8_t>(&d.table[2 + 7 * 124], &d.table[2 + 7 * 125]),
                  std::vector<uint8_t>(7, 0));
    });
}

TEST_F(DNATest, UnhealthyNodeBlocksArmingUntilAllVerifiedAreHealthy)
{
    on_board([&] {
        TestNode n;
        start(n);
        TestDNA d(n);
        ASSERT_TRUE(d.init(OWN_UID.data(), 16, 10));
        allocate(d, uid_of(1));
        info(d, 125, uid_of(1), "gnss");
        status(d, 125, 0);
        EXPECT_EQ(prearm(d), "pass");
        status(d, 125, 2);
        EXPECT_EQ(prearm(d), "Node 125 unhealthy!");
        n._options.set(HK_DroneCAN::DNA_IGNORE_UNHEALTHY_NODE);
        EXPECT_EQ(prearm(d), "pass");
        n._options.set(0);
        status(d, 125, 0);
        EXPECT_EQ(prearm(d), "pass");
    });
}

// A duplicate, a failed record and a storage failure are each kept while
// every node reports healthy; the check names the first of storage, add,
// duplicate, unhealthy.
TEST_F(DNATest, ArmingReasonsAreKeptUntilResolved)
{
    on_board([&] {
        TestNode n;
        start(n);
        TestDNA d(n);
        ASSERT_TRUE(d.init(OWN_UID.data(), 16, 10));
        allocate(d, uid_of(1));
        info(d, 125, uid_of(1), "gnss");
        status(d, 125, 0);
        // Another device answers from 125.
        info(d, 125, uid_of(5), "org.example.magnetometer");
        const std::string dup = "Duplicate Node org.example.mag../125!";
        EXPECT_EQ(prearm(d), dup);
        status(d, 125, 0); // all verified nodes healthy: still a duplicate
        EXPECT_EQ(prearm(d), dup);
        n._options.set(HK_DroneCAN::DNA_IGNORE_DUPLICATE_NODE);
        EXPECT_EQ(prearm(d), "pass");
        n._options.set(0);
        info(d, 125, uid_of(1), "gnss"); // the recorded device answers again
        EXPECT_EQ(prearm(d), "pass");

        // A record that cannot be written: the add, then storage, reported.
        d.fail_writes = true;
        allocate(d, uid_of(6));
        EXPECT_EQ(answers(n).back().node_id, 0u);
        d.fail_writes = false;
        EXPECT_EQ(prearm(d), "Failed to access storage!");
        status(d, 125, 0);
        EXPECT_EQ(prearm(d), "Failed to access storage!");
    });
}

// A device presenting the vehicle's own unique id (a clone, or a spoofer)
// neither takes over the vehicle's record nor is handed the vehicle's id.
TEST_F(DNATest, TheOwnUniqueIdFromAnotherNodeIsADuplicateNotAMove)
{
    on_board([&] {
        TestNode n;
        start(n);
        TestDNA d(n);
        ASSERT_TRUE(d.init(OWN_UID.data(), 16, 10));
        const std::vector<uint8_t> own_record(&d.table[2 + 7 * 10], &d.table[2 + 7 * 11]);
        answers(n);

        // From id 60, which nobody holds.
        info(d, 60, OWN_UID, "org.example.clone");
        EXPECT_EQ(d.get_node_id_for_unique_id(OWN_UID.data(), 16), 10);
        EXPECT_FALSE(d.is_node_id_occupied(60));
        EXPECT_EQ(std::vector<uint8_t>(&d.table[2 + 7 * 10], &d.table[2 + 7 * 11]), own_record);
        EXPECT_EQ(prearm(d), "Duplicate Node org.example.clo../60!");

        // Asking for an id with it: the last stage answers 0, not 10.
        allocate(d, OWN_UID);
        const std::vector<Answer> got = answers(n);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got.back().uid, OWN_UID);
        EXPECT_EQ(got.back().node_id, 0u);
        EXPECT_EQ(std::vector<uint8_t>(&d.table[2 + 7 * 10], &d.table[2 + 7 * 11]), own_record);

        // Node 60 answers with an id of its own: resolved and recorded.
        info(d, 60, uid_of(7), "org.example.clone");
        EXPECT_EQ(prearm(d), "pass");
        EXPECT_EQ(d.get_node_id_for_unique_id(uid_of(7).data(), 16), 60);
        EXPECT_EQ(d.get_node_id_for_unique_id(OWN_UID.data(), 16), 10);
    });
}

TEST_F(DNATest, StorageFailureAtStartUpIsReported)
{
    on_board([&] {
        TestNode n;
        start(n);
        TestDNA d(n);
        d.fail_reads = true;
        d.fail_writes = true;
        EXPECT_FALSE(d.init(OWN_UID.data(), 16, 10));
        EXPECT_EQ(prearm(d), "Failed to access storage!");
        status(d, 10, 0);
        EXPECT_EQ(prearm(d), "Failed to access storage!");
    });
}

TEST_F(DNATest, OptionBitZeroResetsTheTableOnceAndIsCleared)
{
    on_board([&] {
        TestNode n;
        start(n);
        uint8_t saved[1024];
        {
            TestDNA d(n);
            ASSERT_TRUE(d.init(OWN_UID.data(), 16, 10));
            allocate(d, uid_of(1));
            memcpy(saved, d.table, sizeof(saved));
        }
        n._options.set(HK_DroneCAN::DNA_CLEAR_DATABASE | HK_DroneCAN::SEND_STATS);
        texts().clear();
        TestDNA d(n);
        memcpy(d.table, saved, sizeof(saved));
        ASSERT_TRUE(d.init(OWN_UID.data(), 16, 10));
        ASSERT_FALSE(texts().empty());
        EXPECT_EQ(texts().front().text, "UC DNA database reset");
        EXPECT_EQ(texts().front().severity, 6);
        EXPECT_FALSE(d.is_node_id_occupied(125));
        EXPECT_TRUE(d.is_node_id_occupied(10));
        EXPECT_EQ(n._options.get(), HK_DroneCAN::SEND_STATS);
    });
}

TEST_F(DNATest, VerificationAsksSeenOccupiedNodesInTurn)
{
    on_board([&] {
        TestNode n;
        start(n);
        TestDNA d(n);
        ASSERT_TRUE(d.init(OWN_UID.data(), 16, 10));
        allocate(d, uid_of(1));
        info(d, 125, uid_of(1), "gnss");
        status(d, 125, 0);
        n.get_canard_iface().processTx(false);
        iface.sent.clear();
        d.clock_ms += 5000;
        d.verify_nodes();
        n.get_canard_iface().processTx(false);
        size_t requests = 0;
        for (const auto &s : iface.sent) {
            if ((s.frame.id & 0x1FFFFFFFU) == RefWire::service_id(16, 1, true, 125, 10)) {
                requests++;
            }
        }
        EXPECT_EQ(requests, 1u);
        // No answer by the next step: no longer verified.
        d.clock_ms += 5000;
        d.verify_nodes();
        EXPECT_FALSE(d.is_node_id_verified(125));
    });
}

// ---------------------------------------------------------------------------
// Power cuts on the board's storage
// ---------------------------------------------------------------------------

using Record = std::array<uint8_t, 7>;
using Records = std::array<Record, 126>;

// The node table as the store holds it: the magic and every record.
uint16_t stored_table(Records &records)
{
    const StorageAccess table(StorageManager::StorageCANDNA);
    uint8_t magic[2] = {};
    EXPECT_TRUE(table.read_block(magic, 0, 2));
    for (uint16_t id = 0; id <= 125; id++) {
        EXPECT_TRUE(table.read_block(records[id].data(), uint16_t(2 + 7 * id), 7));
    }
    return uint16_t(magic[0] | (magic[1] << 8));
}

// The hash a record maps to under the table's rule, or empty when the
// record is free (an all-zero hash, or a CRC that does not match).
std::vector<uint8_t> mapping(const Record &r)
{
    const bool zero = std::all_of(r.begin(), r.begin() + 6, [](uint8_t b) { return b == 0; });
    if (zero || HK_DroneCAN_DNA_Server::crc8(r.data(), 6) != r[6]) {
        return {};
    }
    return {r.begin(), r.begin() + 6};
}

std::vector<uint8_t> hash_of(const uint8_t *uid)
{
    HK_DroneCAN_DNA_Server::NodeData d{};
    HK_DroneCAN_DNA_Server::get_hash(d, uid, 16);
    return {d.hwid_hash, d.hwid_hash + 6};
}

// Devices recorded before the cut, besides the vehicle at 10.
const struct {
    uint8_t seed;
    uint8_t id;
} KNOWN[] = {{1, 125}, {2, 124}, {3, 60}};
constexpr uint8_t NEW_SEED = 9;
constexpr uint8_t NEW_ID = 123; // the next free id down from 125

class DNAPowerCutTest : public DNATest {
protected:
    enum class Action : uint8_t { ALLOCATE, RESET };

    struct Run {
        bool cut = false; // the power went before the flush was done
        Records before{}, after{};
        uint16_t magic = 0;
        std::vector<uint8_t> own_hash;
    };

    // On a fresh simulated flash: the node starts over the board's storage
    // and a server records the KNOWN devices, all flushed; with full_log
    // the log's sector is then filled so far that the next block folds the
    // log into the other sector first. Then the power is cut at the cut-th
    // flash operation from there while the action and its flush run (the
    // new device's allocation, or a restart with the table reset asked
    // for), and comes back; a server then starts on what the store kept.
    // check() judges it.
    Run run(Action action, bool full_log, uint32_t cut,
            const std::function<void(TestNode &, Run &)> &check)
    {
        Run r;
        on_board([&] {
            hk_test::StorageFixture f(cut + 1);
            StorageManager::set_store(f.storage.get(), nullptr);
            TestNode n;
            start(n);
            r.own_hash = hash_of(n.unique_id());
            {
                TestDNA d(n, true);
                ASSERT_TRUE(d.init(n.unique_id(), 16, 10));
                for (const auto &k : KNOWN) {
                    allocate(d, uid_of(k.seed), k.id == 60 ? 60 : 0);
                    ASSERT_EQ(answers(n).back().node_id, k.id);
                }
                drain(f);
                if (full_log) {
                    fill_log(f);
                }
                ASSERT_EQ(f.dirty_lines(), 0u);
                ASSERT_EQ(stored_table(r.before), HK_DroneCAN_DNA_Server::MAGIC);

                f.board.model.cut_power_at(f.board.model.operation_count() + cut);
                if (action == Action::ALLOCATE) {
                    allocate(d, uid_of(NEW_SEED));
                    EXPECT_EQ(answers(n).back().node_id, NEW_ID);
                } else {
                    n._options.set(HK_DroneCAN::DNA_CLEAR_DATABASE);
                    TestDNA restarted(n, true);
                    EXPECT_TRUE(restarted.init(n.unique_id(), 16, 10));
                }
                drain(f);
                r.cut = !f.board.model.powered();
            }
            f.reboot();
            StorageManager::set_store(f.storage.get(), nullptr);
            r.magic = stored_table(r.after);
            n._options.set(0);
            check(n, r);
        });
        next_case();
        return r;
    }

    static void drain(hk_test::StorageFixture &f)
    {
        for (int t = 0; t < 3000 && f.dirty_lines() != 0 && f.board.model.powered(); t++) {
            f.run_ms(1);
        }
    }

    // run() with the power cut at operation 0, 1, 2, ... until a flush
    // ends before the cut, on a log with room and on a folding one.
    void sweep(Action action, const std::function<void(TestNode &, Run &)> &check)
    {
        for (bool full_log : {false, true}) {
            uint32_t cut = 0;
            for (bool more = true; more; cut++) {
                SCOPED_TRACE(std::string(full_log ? "folding log" : "log with room") +
                             ", power cut at operation " + std::to_string(cut));
                more = run(action, full_log, cut, check).cut;
                ASSERT_LT(cut, 5000u) << "the flush never ends";
            }
            // A fold copies the store's chunks: many more operations.
            EXPECT_GT(cut, full_log ? 20u : 2u) << "the sweep cut no flash operation of the flush";
        }
    }

    // Bytes left in the log's sector in use, from the blocks on flash
    // (each a 2-byte header and its 8-byte units, after the 4-byte sector
    // header).
    static uint32_t log_space_left()
    {
        for (uint8_t sector = 0; sector < 2; sector++) {
            if (hk_test::sector_state(sector) == 0xFE) {
                uint32_t used = 4;
                for (const hk_test::FlashBlock &b : hk_test::blocks_in(sector)) {
                    used += 2 + 8u * b.units;
                }
                return hk_test::LOG_SECTOR_SIZE - used;
            }
        }
        ADD_FAILURE() << "no log sector in use";
        return 0;
    }

    // Rewrites a parameter area line until less than the largest block
    // (64 bytes and its header) is left, where the log folds before its
    // next write.
    static void fill_log(hk_test::StorageFixture &f)
    {
        const StorageAccess params(StorageManager::StorageParam);
        uint8_t fill[64] = {};
        for (uint32_t round = 1; log_space_left() >= 66; round++) {
            const uint16_t n = log_space_left() >= 2 * 66 ? 64 : 8;
            memset(fill, int(round % 255U + 1U), sizeof(fill)); // differs every round
            ASSERT_TRUE(params.write_block(0, fill, n));
            drain(f);
            ASSERT_EQ(f.dirty_lines(), 0u);
            ASSERT_LT(round, 10000u);
        }
    }
};

// Whatever flash operation the power goes in, the new device's record is
// either its mapping or free, every other record is as it was, and after
// the restart the device gets that id again.
TEST_F(DNAPowerCutTest, AllocationCutAtEveryFlashOperation)
{
    sweep(Action::ALLOCATE, [&](TestNode &n, Run &got) {
        EXPECT_EQ(got.magic, HK_DroneCAN_DNA_Server::MAGIC);
        const std::vector<uint8_t> mine = hash_of(uid_of(NEW_SEED).data());
        for (int id = 0; id <= 125; id++) {
            SCOPED_TRACE("record " + std::to_string(id));
            if (id != NEW_ID) {
                EXPECT_EQ(got.after[id], got.before[id]);
                continue;
            }
            const std::vector<uint8_t> held = mapping(got.after[id]);
            EXPECT_TRUE(held.empty() || held == mine);
            if (!got.cut) {
                EXPECT_EQ(held, mine) << "a flush that ran to its end";
            }
        }
        TestDNA d(n, true);
        ASSERT_TRUE(d.init(n.unique_id(), 16, 10));
        for (const auto &k : KNOWN) {
            EXPECT_EQ(d.get_node_id_for_unique_id(uid_of(k.seed).data(), 16), k.id);
        }
        allocate(d, uid_of(NEW_SEED));
        EXPECT_EQ(answers(n).back().node_id, NEW_ID);
    });
}

// A reset cut short leaves each record as it was or free, never another
// device's; the vehicle's own record survives or is written again at the
// next start.
TEST_F(DNAPowerCutTest, ResetCutAtEveryFlashOperation)
{
    sweep(Action::RESET, [&](TestNode &n, Run &got) {
        EXPECT_EQ(got.magic, HK_DroneCAN_DNA_Server::MAGIC);
        for (int id = 0; id <= 125; id++) {
            SCOPED_TRACE("record " + std::to_string(id));
            const std::vector<uint8_t> held = mapping(got.after[id]);
            if (id == 10) {
                EXPECT_TRUE(held.empty() || held == got.own_hash);
                if (!got.cut) {
                    EXPECT_EQ(held, got.own_hash) << "a flush that ran to its end";
                }
            } else {
                EXPECT_TRUE(held.empty() || held == mapping(got.before[id]));
                if (!got.cut) {
                    EXPECT_TRUE(held.empty()) << "a flush that ran to its end";
                }
            }
        }
        TestDNA d(n, true);
        ASSERT_TRUE(d.init(n.unique_id(), 16, 10));
        EXPECT_EQ(d.get_node_id_for_unique_id(n.unique_id(), 16), 10);
        for (const auto &k : KNOWN) {
            const uint8_t id = d.get_node_id_for_unique_id(uid_of(k.seed).data(), 16);
            EXPECT_TRUE(id == k.id || id == HK_DroneCAN_DNA_Server::NO_NODE) << int(id);
        }
    });
}

} // namespace
} // namespace can_test
