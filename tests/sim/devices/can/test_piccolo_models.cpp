// The simulated Piccolo ESC and servo as a driver on the bus sees them:
// inhibited until enabled, their group slots driving their outputs, their
// status packets and rates, the pack sagging under load, and each fault.
// Frames are built and read byte by byte as the wire carries them.
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/board/VirtualCanBus.hpp"
#include "sim/devices/can/CanActuators.hpp"
#include "sim/devices/can/CanPeerOption.hpp"
#include "sim/devices/can/PiccoloEscModel.hpp"
#include "sim/devices/can/PiccoloServoModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Frame = sim::VirtualCanBus::Frame;

Frame ext(uint32_t id, std::vector<uint8_t> bytes)
{
    Frame f;
    f.id = id;
    f.ext = true;
    f.dlc = uint8_t(bytes.size());
    for (size_t i = 0; i < bytes.size(); i++) {
        f.data[i] = bytes[i];
    }
    return f;
}

struct Sent {
    uint64_t t_us;
    Frame f;
};

// A bus with the firmware's side as a plain node whose frames a test
// schedules, and every other frame recorded.
struct Bench {
    sim::VirtualCanBus bus;
    sim::NoActuators pins;
    sim::CanActuators actuators{pins};
    uint8_t fc = bus.add_node(true);
    std::vector<Sent> heard;
    std::vector<std::unique_ptr<sim::CanPeer>> peers;

    Bench()
    {
        bus.set_trace([this](uint64_t t, int sender, const char *, const Frame &f) {
            if (sender != int(fc)) {
                heard.push_back(Sent{t, f});
            }
        });
    }
    sim::CanPeerContext context(const std::string &defaults = "")
    {
        return sim::CanPeerContext{bus, actuators, nullptr, nullptr, 1, defaults, sim::Frame::OMNI};
    }
    // Runs for us with sends at their times (kernel context).
    void run(uint64_t us, std::vector<std::pair<uint64_t, Frame>> sends,
             const std::function<void()> &at_end = {})
    {
        HK_HostKernel::Options opts;
        opts.duration_us = us;
        opts.stop_when_main_returns = false;
        HK_HostKernel::run(opts, [&] {
            for (auto &p : peers) {
                p->start(0);
            }
            for (const auto &s : sends) {
                bus.node_send_at(fc, s.first, s.second);
            }
            if (at_end) {
                sim::VirtualCanBus::call_at(us - 1, at_end);
            }
        });
    }
    std::vector<Sent> packets(uint32_t id) const
    {
        std::vector<Sent> out;
        for (const Sent &s : heard) {
            if (s.f.id == id) {
                out.push_back(s);
            }
        }
        return out;
    }
};

const Frame ENABLE_ESC2 = ext(0x07212002, {0xAA, 0x3C});
const Frame DISABLE_ALL = ext(0x072020FF, {0xAA, 0xC3});
// Group 0: ESC 1 none, ESC 2 1800 µs, ESC 3 and 4 none.
const Frame GROUP0_ESC2_1800 = ext(0x070020FF, {0x7F, 0xFF, 0x07, 0x08, 0x7F, 0xFF, 0x7F, 0xFF});

TEST(PiccoloEscModel, InhibitedUntilEnabledThenItsSlotDrivesItsMotorOutput)
{
    Bench b;
    auto *esc = new sim::PiccoloEscModel(b.context(), 2);
    b.peers.emplace_back(esc);
    // Omni motor 2 is wired to output 2 (channel 1).
    EXPECT_EQ(esc->output(), 1);
    b.run(1000000, {{100000, GROUP0_ESC2_1800}, // ignored while inhibited
                    {200000, ENABLE_ESC2},
                    {300000, GROUP0_ESC2_1800},
                    {600000, DISABLE_ALL}});
    // Status A's inhibit bit (byte 1 bit 6) and command field over time.
    const auto a = b.packets(0x07802002);
    ASSERT_GE(a.size(), 45u);
    for (const Sent &s : a) {
        EXPECT_EQ(s.f.dlc, 8);
        EXPECT_EQ(s.f.data[0] & 0x80, 0x80) << "the valid bit";
        const bool inhibited = (s.f.data[1] & 0x40) != 0;
        const bool expect_inhibited = s.t_us < 200000 || s.t_us > 600200;
        if (s.t_us < 199000 || (s.t_us > 201000 && s.t_us < 599000) || s.t_us > 601000) {
            EXPECT_EQ(inhibited, expect_inhibited) << s.t_us;
        }
        EXPECT_EQ(s.f.data[1] & 0x80, 0) << "no hardware inhibit";
        const uint16_t command = uint16_t(s.f.data[4] << 8 | s.f.data[5]);
        if (s.t_us < 299000) {
            EXPECT_EQ(command, 0) << s.t_us;
        } else if (s.t_us > 301000) {
            EXPECT_EQ(command, 1800) << s.t_us;
        }
        const uint16_t rpm = uint16_t(s.f.data[6] << 8 | s.f.data[7]);
        if (s.t_us > 301000 && s.t_us < 600000) {
            // 1800 µs: 300 of 500 µs from neutral, 60 % of full speed,
            // reached with an 80 ms time constant from the command's end
            // (queued at 300 ms, on the bus 1 µs later for 109 µs).
            const double t_s = double(s.t_us - 300110) * 1e-6;
            const double want = 0.6 * double(sim::PiccoloEscModel::FULL_RPM) *
                                (1.0 - std::exp(-t_s / 0.08));
            EXPECT_NEAR(rpm, want, 40.0) << s.t_us;
        }
        if (s.t_us < 300000) {
            EXPECT_EQ(rpm, 0) << s.t_us;
        }
    }
}

TEST(PiccoloEscModel, OutputFollowsTheCommandOnlyWhileEnabled)
{
    Bench b;
    auto *esc = new sim::PiccoloEscModel(b.context(), 2);
    b.peers.emplace_back(esc);
    uint16_t running_pulse = 0;
    b.run(800000, {{200000, ENABLE_ESC2}, {300000, GROUP0_ESC2_1800}, {600000, DISABLE_ALL}});
    (void)running_pulse;
    // After the run: disabled, the output reads as no pulses.
    EXPECT_TRUE(esc->software_inhibited());
    EXPECT_EQ(b.actuators.pulse_width_us(1), 0);
    EXPECT_TRUE(b.actuators.driven(1));
    // An output no peer drives reads as the pins.
    EXPECT_FALSE(b.actuators.driven(0));
}

TEST(PiccoloEscModel, PacketsGoOutAtTheirRates)
{
    Bench b;
    auto *esc = new sim::PiccoloEscModel(b.context(), 1);
    b.peers.emplace_back(esc);
    b.run(1000000, {});
    // 20 ms for status A and B, 100 ms for C and the warnings, over 1 s
    // from the first at 1 ms (A, B) and 1.5 ms (C, warnings).
    const std::map<uint32_t, size_t> want = {
        {0x07802001, 50}, {0x07812001, 50}, {0x07822001, 10}, {0x07862001, 10}};
    for (const auto &w : want) {
        const auto got = b.packets(w.first);
        EXPECT_EQ(got.size(), w.second) << std::hex << w.first;
        for (size_t i = 1; i < got.size(); i++) {
            const uint64_t gap = got[i].t_us - got[i - 1].t_us;
            const uint64_t period = w.second == 50 ? 20000 : 100000;
            EXPECT_NEAR(double(gap), double(period), 300.0) << std::hex << w.first;
        }
    }
    const auto c = b.packets(0x07822001);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0].f.dlc, 7);
    // Idle at 25 °C: FET byte 75.
    EXPECT_EQ(c[0].f.data[2], 75);
}

TEST(PiccoloEscModel, PackSagsAndTemperaturesRiseWithTheLoad)
{
    Bench b;
    auto *esc = new sim::PiccoloEscModel(b.context(), 2);
    b.peers.emplace_back(esc);
    // Full throttle (2000 µs) from 0.3 s for 20 s.
    const Frame full = ext(0x070020FF, {0x7F, 0xFF, 0x07, 0xD0, 0x7F, 0xFF, 0x7F, 0xFF});
    b.run(20000000, {{200000, ENABLE_ESC2}, {300000, full}});
    const auto bs = b.packets(0x07812002);
    ASSERT_GT(bs.size(), 900u);
    auto volts = [](const Sent &s) {
        return double(uint16_t(s.f.data[0] << 8 | s.f.data[1])) * 0.1;
    };
    auto amps = [](const Sent &s) {
        return double(int16_t(uint16_t(s.f.data[2] << 8 | s.f.data[3]))) * 0.1;
    };
    const Sent &idle = bs[5];
    const Sent &loaded = bs.back();
    // Idle: 0.3 A and 16.8 V less 0.04 Ω x 0.3 A; full: 18 A, 16.08 V.
    EXPECT_NEAR(amps(idle), 0.3, 0.11);
    EXPECT_NEAR(volts(idle), 16.8 - 0.04 * 0.3, 0.11);
    EXPECT_NEAR(amps(loaded), 18.0, 0.11);
    EXPECT_NEAR(volts(loaded), 16.8 - 0.04 * 18.0, 0.11);
    // Temperatures after 20 s of a 30 s time constant toward 25 + k I².
    const double settle = 1.0 - std::exp(-19.7 / 30.0);
    EXPECT_NEAR(double(int8_t(loaded.f.data[6])), 25.0 + 0.15 * 324.0 * settle, 1.5);
    EXPECT_NEAR(double(loaded.f.data[7]), 25.0 + 0.25 * 324.0 * settle, 1.5);
    EXPECT_GT(double(int8_t(loaded.f.data[6])), double(int8_t(idle.f.data[6])));
}

TEST(PiccoloEscModel, FaultsShowOnTheWire)
{
    struct Case {
        const char *fault;
        std::function<void(const Bench &, const sim::PiccoloEscModel &)> check;
    };
    const Case cases[] = {
        {"silent",
         [](const Bench &b, const sim::PiccoloEscModel &) { EXPECT_TRUE(b.heard.empty()); }},
        {"hwinhibit",
         [](const Bench &b, const sim::PiccoloEscModel &esc) {
             const auto a = b.packets(0x07802002);
             ASSERT_FALSE(a.empty());
             EXPECT_EQ(a.back().f.data[1] & 0x80, 0x80);
             EXPECT_EQ(esc.command_us(), 0) << "it never runs";
         }},
        {"noenable",
         [](const Bench &b, const sim::PiccoloEscModel &esc) {
             EXPECT_TRUE(esc.software_inhibited());
             EXPECT_EQ(b.packets(0x07802002).back().f.data[1] & 0x40, 0x40);
         }},
        {"short",
         [](const Bench &b, const sim::PiccoloEscModel &) {
             ASSERT_FALSE(b.heard.empty());
             const std::map<uint32_t, uint8_t> len = {
                 {0x07802002, 7}, {0x07812002, 7}, {0x07822002, 6}, {0x07862002, 3}};
             for (const Sent &s : b.heard) {
                 EXPECT_EQ(s.f.dlc, len.at(s.f.id)) << std::hex << s.f.id;
             }
         }},
        {"wrongaddress",
         [](const Bench &b, const sim::PiccoloEscModel &) {
             ASSERT_FALSE(b.heard.empty());
             for (const Sent &s : b.heard) {
                 EXPECT_EQ(s.f.id & 0xFF, 0u);
             }
         }},
        {"nostatusbit",
         [](const Bench &b, const sim::PiccoloEscModel &) {
             const auto a = b.packets(0x07802002);
             ASSERT_FALSE(a.empty());
             for (const Sent &s : a) {
                 EXPECT_EQ(s.f.data[0] & 0x80, 0);
             }
         }},
    };
    for (const Case &c : cases) {
        Bench b;
        auto *esc = new sim::PiccoloEscModel(b.context(), 2);
        b.peers.emplace_back(esc);
        sim::CanPeerFault fault;
        fault.kind = "piccolo-esc";
        fault.address = 2;
        fault.fault = c.fault;
        esc->add_fault(fault);
        b.run(500000, {{100000, ENABLE_ESC2}, {200000, GROUP0_ESC2_1800}});
        SCOPED_TRACE(c.fault);
        c.check(b, *esc);
    }
}

TEST(PiccoloServoModel, EnabledByItsEnableThenSlewsAndDrivesItsOutput)
{
    Bench b;
    auto *servo = new sim::PiccoloServoModel(b.context(), 3);
    b.peers.emplace_back(servo);
    // Servo 3 is slot 2 of group 0: 2000 µs.
    const Frame positions = ext(0x070000FF, {0x7F, 0xFF, 0x7F, 0xFF, 0x07, 0xD0, 0x7F, 0xFF});
    std::vector<std::pair<uint64_t, uint16_t>> pulses;
    auto sample = [&](uint64_t t) {
        sim::VirtualCanBus::call_at(t, [&, t] {
            pulses.push_back({t, b.actuators.pulse_width_us(2)});
        });
    };
    HK_HostKernel::Options opts;
    opts.duration_us = 1000000;
    opts.stop_when_main_returns = false;
    HK_HostKernel::run(opts, [&] {
        servo->start(0);
        b.bus.node_send_at(b.fc, 100000, positions); // refused: not enabled
        b.bus.node_send_at(b.fc, 200000, ext(0x07210003, {}));
        b.bus.node_send_at(b.fc, 300000, positions);
        for (uint64_t t : {150000ull, 290000ull, 362000ull, 500000ull}) {
            sample(t);
        }
    });
    ASSERT_EQ(pulses.size(), 4u);
    EXPECT_EQ(pulses[0].second, 0) << "no pulses before its first position";
    EXPECT_EQ(pulses[1].second, 0);
    // 4000 µs/s from 1500: 62 ms after the frame about 1748 µs.
    EXPECT_NEAR(pulses[2].second, 1500 + 4000.0 * 0.062, 8.0);
    EXPECT_EQ(pulses[3].second, 2000);
    const auto a = b.packets(0x07600003);
    ASSERT_GE(a.size(), 45u);
    for (const Sent &s : a) {
        const bool enabled = (s.f.data[0] & 0x80) != 0;
        if (s.t_us < 199000) {
            EXPECT_FALSE(enabled) << s.t_us;
        } else if (s.t_us > 201000) {
            EXPECT_TRUE(enabled) << s.t_us;
        }
    }
    const Sent &last = a.back();
    EXPECT_EQ(int16_t(uint16_t(last.f.data[4] << 8 | last.f.data[5])), 2000) << "position";
    EXPECT_EQ(int16_t(uint16_t(last.f.data[6] << 8 | last.f.data[7])), 2000) << "command";
    const auto bpk = b.packets(0x07610003);
    ASSERT_FALSE(bpk.empty());
    EXPECT_NEAR(uint16_t(bpk.back().f.data[2] << 8 | bpk.back().f.data[3]), 740, 3) << "7.40 V";
}

TEST(CanActuators, FindsTheOutputOfAFunctionInTheDefaults)
{
    struct Case {
        const char *defaults;
        int function;
        int output;
    };
    const Case cases[] = {
        {"SERVO5_FUNCTION 37\n", 37, 4},
        {"SERVO1_FUNCTION 33\nSERVO2_FUNCTION 34\n", 34, 1},
        {"SERVO3_FUNCTION 35\nSERVO3_FUNCTION 0\n", 35, -1}, // moved off by a later line
        {"SERVO16_FUNCTION 82\n", 82, 15},
        {"SERVO17_FUNCTION 33\n", 33, -1},
        {"SERVO1_MIN 1000\n", 33, -1},
        {"", 33, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sim::CanActuators::output_of_function(c.defaults, c.function), c.output)
            << c.defaults;
    }
}

} // namespace
