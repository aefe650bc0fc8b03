// The whole firmware in-process with the DroneCAN node on the simulated
// bus: its start-up announcements before "init done" in the CAN text log,
// the periodic messages it then sends, and its answer to GetNodeInfo from
// another node. Frames are read back from the bus with the tests' own
// wire decoder.
#include "filesystem/HK_Filesystem.hpp"
#include "sim/board/VirtualCanBus.hpp"
#include "tests/platform/dronecan/RefWire.hpp"
#include "tests/scenario/VehicleFixture.hpp"

#include <fcntl.h>
#include <map>

namespace {

constexpr uint64_t GET_NODE_INFO_SIG = 0xEE468A8121C46A9EULL;
constexpr uint64_t ALLOCATION_SIG = 0x0B2A812620A11D40ULL;
constexpr uint64_t NODE_STATUS_SIG = 0x0F0868D0C1A7C6F1ULL;

class DroneCANNode : public trakon_test::TrakonFixture {
protected:
    void TearDown() override
    {
        trakon_test::TrakonFixture::TearDown();
        bus.reset();
    }
    std::unique_ptr<sim::VirtualCanBus> bus;
    uint8_t peer = 0;

    static std::string read_file(const char *name)
    {
        const int fd = HK::FS().open(name, O_RDONLY);
        if (fd < 0) {
            return "<none>";
        }
        std::string text;
        char buf[256];
        int32_t n;
        while ((n = HK::FS().read(fd, buf, sizeof(buf))) > 0) {
            text.append(buf, size_t(n));
        }
        HK::FS().close(fd);
        return text;
    }
    // Message type of an extended frame from node source, or -1.
    static int message_type(const sim::VirtualCanBus::Frame &f, unsigned source)
    {
        if (!f.ext || (f.id & 0x80U) != 0 || (f.id & 0x7FU) != source) {
            return -1;
        }
        return int((f.id >> 8) & 0xFFFFU);
    }
    void send(const std::vector<RefWire::Frame> &frames)
    {
        for (const auto &f : frames) {
            sim::VirtualCanBus::Frame out;
            out.id = f.id;
            out.ext = true;
            out.dlc = uint8_t(f.data.size());
            std::copy(f.data.begin(), f.data.end(), out.data);
            bus->node_send(peer, out);
        }
    }
    // One stage of an allocation request: an anonymous single frame
    // (priority 24, discriminator 0x155, type 1) with the preferred id 0,
    // the first-part flag and up to 6 unique-id bytes.
    void send_allocation(const std::vector<uint8_t> &part, bool first)
    {
        RefWire::Writer w;
        w.put(0, 7);
        w.put(first ? 1 : 0, 1);
        for (uint8_t b : part) {
            w.put(b, 8);
        }
        const uint32_t id = (24U << 24) | (0x155U << 10) | (1U << 8);
        send(RefWire::frames_of(id, 0, ALLOCATION_SIG, w.bytes()));
    }
    void send_node_status(uint8_t source, uint8_t health, uint8_t tid)
    {
        RefWire::Writer w;
        w.put(HK_HAL::millis() / 1000U, 32);
        w.put(health, 2);
        w.put(0, 3);
        w.put(0, 3);
        w.put(0, 16);
        send(RefWire::frames_of(RefWire::message_id(31, 341, source), tid, NODE_STATUS_SIG,
                                w.bytes()));
    }
    // The allocation answers node 10 broadcast (node id, unique-id bytes).
    std::vector<std::pair<unsigned, size_t>> allocation_answers()
    {
        std::vector<std::pair<unsigned, size_t>> out;
        std::vector<RefWire::Frame> run;
        for (const auto &f : bus->node_received(peer)) {
            if (message_type(f, 10) != 1) {
                continue;
            }
            RefWire::Frame rf{f.id, std::vector<uint8_t>(f.data, f.data + f.dlc)};
            if ((rf.data.back() & 0x80U) != 0) {
                run.clear();
            }
            run.push_back(rf);
            if ((rf.data.back() & 0x40U) != 0) {
                std::vector<uint8_t> payload;
                EXPECT_TRUE(RefWire::payload_of(run, ALLOCATION_SIG, payload));
                RefWire::Reader r(payload);
                const unsigned id = unsigned(r.get(7));
                (void)r.get(1);
                out.push_back({id, r.left() / 8});
                run.clear();
            }
        }
        return out;
    }
};

TEST_F(DroneCANNode, AnnouncesThenSendsItsPeriodicMessagesAndAnswersNodeInfo)
{
    bus.reset(new sim::VirtualCanBus());
    peer = bus->add_node(true);
    defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_LOGLEVEL 4\n";
    size_t seen = 0;
    bool first_loop = true;
    size_t status_at_start = 0;
    std::string log_at_start;
    std::map<int, std::vector<uint64_t>> times_us; // by message type, after start-up
    bool asked = false;
    std::string log_late;
    each_loop = [&](Trakon &) {
        const auto &rx = bus->node_received(peer);
        const uint64_t now = HK_HAL::micros64();
        for (; seen < rx.size(); seen++) {
            // One per transfer: its first frame (start bit of the tail byte).
            const auto &f = rx[seen];
            if (f.dlc == 0 || (f.data[f.dlc - 1] & 0x80U) == 0) {
                continue;
            }
            const int type = message_type(f, 10);
            if (first_loop && type == 341) {
                status_at_start++;
            } else if (!first_loop && type >= 0) {
                times_us[type].push_back(now);
            }
        }
        if (first_loop) {
            log_at_start = read_file("@SYS/can_log.txt");
            first_loop = false;
        }
        if (!asked && now > 9000000) {
            // GetNodeInfo request from node 42 to node 10, transfer id 5.
            send(RefWire::frames_of(RefWire::service_id(24, 1, true, 10, 42), 5, GET_NODE_INFO_SIG,
                                    {}));
            asked = true;
        }
        if (log_late.empty() && now > 9500000) {
            log_late = read_file("@SYS/can_log.txt");
        }
    };
    run(10000000);

    // Five announcements, 1 s apart, went out before the main loop ran.
    EXPECT_EQ(status_at_start, 5u);
    EXPECT_NE(log_at_start.find("\nDroneCAN INFO :DroneCAN: init done\n\r"), std::string::npos)
        << log_at_start;
    ASSERT_FALSE(log_late.empty());
    EXPECT_EQ(log_late.find("CRITICAL Deadlock"), std::string::npos) << log_late;

    // Then: NodeStatus at 1 Hz, SafetyState and ArmingStatus at 2 Hz,
    // NotifyState at 20 Hz. The main loop's
    // period bounds when a frame is seen, so rates are counted over the
    // run, not timed frame by frame.
    const auto span_s = [&](int type) {
        const auto &t = times_us[type];
        return t.size() < 2 ? 0.0 : double(t.back() - t.front()) * 1e-6;
    };
    const auto rate_hz = [&](int type) {
        const auto &t = times_us[type];
        return t.size() < 2 ? 0.0 : double(t.size() - 1) / span_s(type);
    };
    EXPECT_NEAR(rate_hz(341), 1.0, 0.1);
    EXPECT_NEAR(rate_hz(1100), 2.0, 0.2);
    EXPECT_NEAR(rate_hz(20007), 20.0, 2.0);
    EXPECT_NEAR(rate_hz(20000), 2.0, 0.2);

    // The GetNodeInfo answer: versions 1.0, 16-byte id ending in 4 zeros,
    // the name.
    std::vector<RefWire::Frame> rsp;
    for (const auto &f : bus->node_received(peer)) {
        if (f.ext && f.id == RefWire::service_id(24, 1, false, 42, 10)) {
            rsp.push_back({f.id, std::vector<uint8_t>(f.data, f.data + f.dlc)});
        }
    }
    std::vector<uint8_t> payload;
    ASSERT_TRUE(RefWire::payload_of(rsp, GET_NODE_INFO_SIG, payload));
    RefWire::Reader r(payload);
    r.skip(56);
    EXPECT_EQ(r.get(8), 1u);
    EXPECT_EQ(r.get(8), 0u);
    r.skip(8 + 32 + 64);
    EXPECT_EQ(r.get(8), 1u);
    EXPECT_EQ(r.get(8), 0u);
    std::vector<uint8_t> uid;
    for (int i = 0; i < 16; i++) {
        uid.push_back(uint8_t(r.get(8)));
    }
    EXPECT_EQ(std::vector<uint8_t>(uid.begin() + 12, uid.end()), std::vector<uint8_t>(4, 0));
    r.skip(8 * size_t(r.get(8)));
    std::string name;
    while (r.left() >= 8) {
        name.push_back(char(r.get(8)));
    }
    EXPECT_EQ(name, "org.halvark.rover:0");
}

// An anonymous device asks for an id in three stages and gets 125; once
// it reports health 2 arming is refused with the node's text, until it
// reports healthy again.
TEST_F(DroneCANNode, AllocatesAnIdAndReportsAnUnhealthyNodeAtArming)
{
    bus.reset(new sim::VirtualCanBus());
    peer = bus->add_node(true);
    defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\n";
    std::vector<uint8_t> uid(16);
    for (int i = 0; i < 16; i++) {
        uid[i] = uint8_t(0xA0 + i);
    }
    int stage = 0;
    uint32_t last_status_ms = 0;
    uint8_t tid = 0;
    each_loop = [&](Trakon &) {
        const uint32_t now = HK_HAL::millis();
        if (stage < 3 && now > 7000U + 100U * uint32_t(stage)) {
            send_allocation({uid.begin() + 6 * stage, uid.begin() + std::min(16, 6 * stage + 6)},
                            stage == 0);
            stage++;
        }
        if (stage == 3 && now > 9000 && now - last_status_ms >= 1000) {
            last_status_ms = now;
            // Unhealthy from 10 s to 20 s, then healthy.
            send_node_status(125, now < 20000 ? 2 : 0, uint8_t(tid++ & 0x1F));
        }
    };
    run(40000000);
    const auto answers = allocation_answers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], std::make_pair(0u, size_t(6)));
    EXPECT_EQ(answers[1], std::make_pair(0u, size_t(12)));
    EXPECT_EQ(answers[2], std::make_pair(125u, size_t(16)));
    uint32_t first_ms = 0, last_ms = 0;
    for (const trakon_test::Text &t : trakon_test::texts()) {
        if (t.text == "PreArm: DroneCAN: Node 125 unhealthy!") {
            first_ms = first_ms == 0 ? t.time_ms : first_ms;
            last_ms = t.time_ms;
        }
    }
    EXPECT_GT(first_ms, 9000u);
    EXPECT_LT(first_ms, 20000u);
    EXPECT_LT(last_ms, 21000u); // healthy from 20 s: no more reports
}

} // namespace
