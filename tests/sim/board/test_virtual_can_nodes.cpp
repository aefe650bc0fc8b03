// The CAN bus's behaving nodes: each sees every other sender's frame at the
// simulated time the frame ends, sends at times of its choosing, and the
// trace records every frame with its sender.
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/board/VirtualCanBus.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Frame = sim::VirtualCanBus::Frame;

struct Seen {
    uint32_t id;
    uint64_t time_us;
};

// Stores the frame before calling react, so a reaction finds it already in seen. react is
// optional, and what it captures by reference has to outlive the run.
class RecordingNode : public sim::VirtualCanBus::CanNode {
public:
    std::vector<Seen> seen;
    std::function<void(const Frame &, uint64_t)> react;
    void on_frame(const Frame &f, uint64_t time_us) override
    {
        seen.push_back(Seen{f.id, time_us});
        if (react) {
            react(f, time_us);
        }
    }
};

// Data bytes count up from 0xA0, so a dlc of 2 carries A0 A1. Callers keep dlc within the 8 bytes
// of a classic CAN frame.
Frame ext_frame(uint32_t id, uint8_t dlc)
{
    Frame f;
    f.id = id;
    f.ext = true;
    f.dlc = dlc;
    for (uint8_t i = 0; i < dlc; i++) {
        f.data[i] = uint8_t(0xA0 + i);
    }
    return f;
}

void run_for(uint64_t us, const std::function<void()> &fn)
{
    HK_HostKernel::Options opts;
    opts.duration_us = us;
    // The callers' fn only queues work and returns at once, so the kernel must go on until the
    // duration is over for the queued frames to be sent.
    opts.stop_when_main_returns = false;
    HK_HostKernel::run(opts, fn);
}

// The frame's time on the wire: an extended data frame is 64 bits of
// header, CRC, acknowledge and end plus 8 a byte, a tenth more for stuff
// bits, and 3 bits of intermission.
uint64_t ext_frame_us(const sim::VirtualCanBus &bus, uint8_t dlc)
{
    const uint64_t bits = 64 + 8u * dlc;
    // Integer division drops the fraction of a stuff bit: for 8 bytes, 128 + 12 + 3 = 143 bits.
    const uint64_t total = bits + bits / 10 + 3;
    // Adding 999 rounds a part of a microsecond up to a whole one.
    return (total * bus.bit_time_ns() + 999) / 1000;
}

TEST(VirtualCanNodes, EachNodeSeesTheOthersFramesAtTheirEnd)
{
    sim::VirtualCanBus bus;
    RecordingNode a, b;
    const uint8_t na = bus.attach_node(a, "esc1");
    const uint8_t nb = bus.attach_node(b, "esc2");
    const uint8_t plain = bus.add_node(true);
    struct Line {
        uint64_t t;
        int sender;
        std::string name;
        uint32_t id;
    };
    std::vector<Line> trace;
    bus.set_trace([&](uint64_t t, int sender, const char *name, const Frame &f) {
        trace.push_back(Line{t, sender, name, f.id});
    });
    run_for(20000, [&] {
        // Queued at 1000 and 5000 µs; a frame starts 1 µs after it is
        // queued on an idle bus.
        bus.node_send_at(na, 1000, ext_frame(0x07802001, 8));
        bus.node_send_at(nb, 5000, ext_frame(0x07812002, 2));
        bus.node_send_at(plain, 9000, ext_frame(0x1234, 0));
    });
    // Queue time, 1 µs to the start, then the wire time; with 1000 ns bits, 1000 + 1 + 143 = 1144.
    const uint64_t end_a = 1000 + 1 + ext_frame_us(bus, 8);
    const uint64_t end_b = 5000 + 1 + ext_frame_us(bus, 2);
    const uint64_t end_p = 9000 + 1 + ext_frame_us(bus, 0);
    // Three frames were sent and a node does not hear its own, so a and b each see two.
    ASSERT_EQ(a.seen.size(), 2u);
    EXPECT_EQ(a.seen[0].id, 0x07812002u);
    EXPECT_EQ(a.seen[0].time_us, end_b);
    EXPECT_EQ(a.seen[1].id, 0x1234u);
    EXPECT_EQ(a.seen[1].time_us, end_p);
    ASSERT_EQ(b.seen.size(), 2u);
    EXPECT_EQ(b.seen[0].id, 0x07802001u);
    EXPECT_EQ(b.seen[0].time_us, end_a);
    // A plain node keeps what it received; a behaving node keeps nothing.
    ASSERT_EQ(bus.node_received(plain).size(), 2u);
    EXPECT_TRUE(bus.node_received(na).empty());
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].name, "esc1");
    EXPECT_EQ(trace[0].sender, int(na));
    EXPECT_EQ(trace[0].t, end_a);
    EXPECT_EQ(trace[1].name, "esc2");
    EXPECT_EQ(trace[2].name, "node" + std::to_string(plain));
}

TEST(VirtualCanNodes, ANodeAnswersAndKeepsItsOwnTimers)
{
    sim::VirtualCanBus bus;
    RecordingNode asker, answerer;
    const uint8_t nq = bus.attach_node(asker, "asker");
    const uint8_t na = bus.attach_node(answerer, "answerer");
    // The answerer replies 300 µs after each question ends.
    answerer.react = [&](const Frame &f, uint64_t t) {
        bus.node_send_at(na, t + 300, ext_frame(f.id + 1, 1));
    };
    // The asker asks every 2 ms from its own timer, three times.
    int asked = 0;
    // A std::function rather than auto, since the lambda has to name itself to be scheduled again.
    // It captures ask by reference, so ask has to live until the run ends.
    std::function<void()> ask = [&] {
        bus.node_send(nq, ext_frame(0x100, 0));
        if (++asked < 3) {
            sim::VirtualCanBus::call_at(sim::VirtualCanBus::now_us() + 2000, ask);
        }
    };
    run_for(20000, [&] { sim::VirtualCanBus::call_at(1000, ask); });
    ASSERT_EQ(answerer.seen.size(), 3u);
    ASSERT_EQ(asker.seen.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        const uint64_t asked_end = 1000 + 2000 * i + 1 + ext_frame_us(bus, 0);
        EXPECT_EQ(answerer.seen[i].time_us, asked_end) << i;
        EXPECT_EQ(asker.seen[i].id, 0x101u);
        // With 1000 ns bits the second question ends at 3000 + 1 + 73 = 3074, and its one-byte
        // reply of 82 bits at 3074 + 300 + 1 + 82 = 3457. That is before the next question at
        // 5000, so the two do not compete for the bus.
        EXPECT_EQ(asker.seen[i].time_us, asked_end + 300 + 1 + ext_frame_us(bus, 1)) << i;
    }
}

TEST(VirtualCanNodes, ADetachedNodeNeitherHearsNorSends)
{
    sim::VirtualCanBus bus;
    RecordingNode a, b;
    const uint8_t na = bus.attach_node(a, "a");
    const uint8_t nb = bus.attach_node(b, "b");
    const uint8_t listener = bus.add_node(true);
    run_for(20000, [&] {
        bus.node_send_at(nb, 2000, ext_frame(0x200, 0)); // dropped with b
        bus.node_send_at(na, 1000, ext_frame(0x300, 0));
        // No virtual time has been slept away yet, so b's first frame is still pending here and
        // a's has not gone out.
        bus.detach_node(nb);
        bus.node_send_at(nb, 3000, ext_frame(0x201, 0)); // refused
    });
    EXPECT_TRUE(b.seen.empty());
    // a's frame is the control: it shows the bus still carries traffic, so a count of one means
    // both of b's frames were kept off it.
    ASSERT_EQ(bus.node_received(listener).size(), 1u);
    EXPECT_EQ(bus.node_received(listener)[0].id, 0x300u);
}

TEST(VirtualCanNodes, TraceLinesGiveTimeSenderIdKindAndData)
{
    struct Case {
        uint64_t t_us;
        const char *sender;
        Frame f;
        const char *line;
    };
    Frame esc = ext_frame(0x072020FF, 2);
    esc.data[0] = 0xAA;
    esc.data[1] = 0xC3;
    Frame std11;
    std11.id = 0x7E5;
    std11.dlc = 3;
    std11.data[0] = 1;
    std11.data[1] = 0x20;
    std11.data[2] = 0xFF;
    Frame remote = ext_frame(0x1ABCDEF0, 0);
    remote.rtr = true;
    remote.dlc = 4; // a remote frame carries no data whatever its length
    // The second time, 12,345,678,901 µs, exceeds 32 bits. Microseconds fill six decimals, so
    // 22000 becomes 0.022000.
    const Case cases[] = {
        {22000, "fc", esc, "0.022000 fc 072020FF ext 2 AA C3"},
        {12345678901, "node3", std11, "12345.678901 node3 7E5 std 3 01 20 FF"},
        {999999, "esc2", remote, "0.999999 esc2 1ABCDEF0 rtr 4"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sim::VirtualCanBus::trace_line(c.t_us, c.sender, c.f), c.line);
    }
}

TEST(VirtualCanNodes, TheTraceFileHoldsALineAFrame)
{
    const std::string path = testing::TempDir() + "can_trace_test.txt";
    {
        // The bus sits in its own block so that it is destroyed before the file is read back;
        // lines still buffered by a living bus could be missed.
        sim::VirtualCanBus bus;
        RecordingNode a;
        const uint8_t na = bus.attach_node(a, "esc1");
        std::string error;
        ASSERT_TRUE(bus.open_trace_file(path, error)) << error;
        run_for(10000, [&] {
            bus.node_send_at(na, 1000, ext_frame(0x07802001, 1));
            bus.node_send_at(na, 4000, ext_frame(0x07812001, 0));
        });
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 2u);
    // Matched from the sender on, since the time in front depends on the bit time. A0 is
    // ext_frame's first data byte.
    EXPECT_NE(lines[0].find(" esc1 07802001 ext 1 A0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" esc1 07812001 ext 0"), std::string::npos) << lines[1];
    std::remove(path.c_str());
    sim::VirtualCanBus bus;
    std::string error;
    // A failed open has to name the path in error, so the user can tell which file was meant.
    EXPECT_FALSE(bus.open_trace_file("/nonexistent-dir/x/trace.txt", error));
    EXPECT_NE(error.find("/nonexistent-dir/x/trace.txt"), std::string::npos);
}

} // namespace
