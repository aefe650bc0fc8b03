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
            for (const auto &f : RefWire::frames_of(RefWire::service_id(24, 1, true, 10, 42), 5,
                                                    GET_NODE_INFO_SIG, {})) {
                sim::VirtualCanBus::Frame out;
                out.id = f.id;
                out.ext = true;
                out.dlc = uint8_t(f.data.size());
                std::copy(f.data.begin(), f.data.end(), out.data);
                bus->node_send(peer, out);
            }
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

} // namespace
