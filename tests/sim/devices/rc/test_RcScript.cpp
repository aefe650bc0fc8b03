// The RC script: what each line means, and refusals naming their line.
#include "sim/devices/rc/RcScript.hpp"

#include <gtest/gtest.h>

namespace {

// Gives small scripts as text to parse() and reads the result back through the script's public
// fields. An accepted script yields header fields and a list of steps in script order, where a
// step's op tells which operand fields matter. A refused one returns false and leaves a message
// with the line counted from one, or says that no receiver line was found. The tests index into
// the steps, so success and step count are asserted first. The tables parse into a fresh object
// per case, so no state passes between scripts.
TEST(RcScript, reads_the_receiver_and_its_steps)
{
    sim::RcScript s;
    std::string error;
    ASSERT_TRUE(s.parse("# a pilot\n"
                        "receiver crsf serial2\n"
                        "period 14\n"
                        "at 0 ch 1500 1500 1000 1500 1100 1100 1900 1165\n"
                        "at 2.5 ch7 1100\n"
                        "at 10 failsafe on\n"
                        "at 12 silence 1.5\n"
                        "at 15 corrupt 3 crc\n"
                        "at 16 garbage 0\n",
                        error))
        << error;
    EXPECT_EQ(s.kind, sim::RcScript::Kind::CRSF);
    // The digit in "serial2" becomes the port number; "pin" is the other place a receiver line can
    // name.
    EXPECT_EQ(s.port, 2);
    EXPECT_DOUBLE_EQ(s.period_ms, 14.0);
    // Nine lines give six steps: the remark, the receiver line and the period line add none. It is
    // an assert because the checks below index up to 5.
    ASSERT_EQ(s.steps.size(), 6u);
    EXPECT_EQ(s.steps[5].op, sim::RcScript::Step::Op::GARBAGE);
    // Zero is a legal count for garbage, although corrupt, truncate, overlong and poll refuse it
    // in the tests below.
    EXPECT_EQ(s.steps[5].count, 0u);
    // A plain "ch" takes a list, and the number of values given is the number stored.
    EXPECT_EQ(s.steps[0].values_us.size(), 8u);
    EXPECT_EQ(s.steps[0].values_us[7], 1165);
    // Channels count from 1 in the script and from 0 in the step, so "ch7" gives 6.
    EXPECT_EQ(s.steps[1].first, 6);
    EXPECT_EQ(s.steps[1].values_us, std::vector<uint16_t>{1100});
    EXPECT_DOUBLE_EQ(s.steps[1].at_s, 2.5);
    EXPECT_TRUE(s.steps[2].on);
    EXPECT_DOUBLE_EQ(s.steps[3].duration_s, 1.5);
    EXPECT_EQ(s.steps[4].count, 3u);
}

// The operand before the kind word is the count: "corrupt 2 start" gives 2 and START. Overlong and
// inside take a count alone.
TEST(RcScript, reads_the_framing_faults)
{
    sim::RcScript s;
    std::string error;
    ASSERT_TRUE(s.parse("receiver crsf serial2\n"
                        "at 1 corrupt 2 start\n"
                        "at 2 corrupt 3 length\n"
                        "at 3 overlong 4\n"
                        "at 4 inside 5\n"
                        "at 5 baud 2000000\n",
                        error))
        << error;
    using Op = sim::RcScript::Step::Op;
    using Spoil = sim::RcScript::Step::Spoil;
    ASSERT_EQ(s.steps.size(), 5u);
    EXPECT_EQ(s.steps[0].op, Op::CORRUPT);
    EXPECT_EQ(s.steps[0].spoil, Spoil::START);
    EXPECT_EQ(s.steps[0].count, 2u);
    EXPECT_EQ(s.steps[1].spoil, Spoil::LENGTH);
    EXPECT_EQ(s.steps[1].count, 3u);
    EXPECT_EQ(s.steps[2].op, Op::OVERLONG);
    EXPECT_EQ(s.steps[2].count, 4u);
    EXPECT_EQ(s.steps[3].op, Op::INSIDE);
    EXPECT_EQ(s.steps[3].count, 5u);
    EXPECT_EQ(s.steps[4].op, Op::BAUD);
    // The baud rate goes into a field of its own rather than into the count. A rate of 1200 is
    // refused in the table below.
    EXPECT_EQ(s.steps[4].baud, 2000000u);
}

TEST(RcScript, refuses_a_bad_line_by_number)
{
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"receiver sbus pin\nat 1 ch17 1500\n", "line 2:"},
        {"receiver sbus pin\nat x ch 1500\n", "line 2:"},
        {"receiver nope pin\n", "line 1:"},
        {"receiver sbus serial4\n", "line 1:"},
        {"receiver sbus pin\nperiod 1\n", "line 2:"},
        {"receiver sbus pin\n\nat 1 failsafe maybe\n", "line 3:"},
        {"receiver sbus pin\nat 1 corrupt 0 crc\n", "line 2:"},
        {"receiver sbus pin\nat 1 ch 1500 4000\n", "line 2:"},
        {"at 1 ch 1500\n", "no 'receiver' line"},
        {"receiver sbus pin\njump\n", "line 2:"},
        {"receiver sbus pin\nat 1 truncate 0\n", "line 2:"},
        {"receiver sbus pin\nat 1 garbage 2.5\n", "line 2:"},
        {"receiver sbus pin\nat 1 glitch\n", "line 2:"},
        {"receiver sbus pin\nat 1 corrupt 2 parity\n", "line 2:"},
        {"receiver sbus pin\nat 1 corrupt 1.5 start\n", "line 2:"},
        {"receiver sbus pin\nat 1 overlong 0\n", "line 2:"},
        {"receiver crsf serial2\nat 1 baud 1200\n", "line 2:"},
        {"receiver crsf serial2\nat 1 baud\n", "line 2:"},
        {"receiver ghst serial2\nat 1 ghst rfmode 32\n", "line 2:"},
        {"receiver ghst serial2\nat 1 ghst mode 5\n", "line 2:"},
        {"receiver crsf serial2\nat 1 lq 101\n", "line 2:"},
        {"receiver crsf serial2\nat 1 lq -1\n", "line 2:"},
        {"receiver crsf serial2\nat 1 lq 50.5\n", "line 2:"},
        {"receiver crsf serial2\nat 1 rssi 10\n", "line 2:"},
        {"receiver crsf serial2\nat 1 rssi -256\n", "line 2:"},
        {"receiver crsf serial2\nat 1 rssi\n", "line 2:"},
        {"sport serial4\n", "line 1:"},
        {"frsky-d pin\n", "line 1:"},
    };
    for (const Case &c : cases) {
        sim::RcScript s;
        std::string error;
        EXPECT_FALSE(s.parse(c.text, error)) << c.text;
        // Only a part of the message is compared, so the wording after the line number can change
        // without breaking this table.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
}

// A sport or frsky-d line is enough to make a script valid, yet it does not count as a receiver:
// has_receiver stays false unless a receiver line is given as well.
TEST(RcScript, telemetry_receivers_and_their_lines)
{
    struct Case {
        const char *text;
        bool has_receiver;
        sim::RcScript::Frsky frsky;
        int frsky_port;
    };
    // NONE and -1 go together when a script has no such telemetry line, so port -1 must not be
    // used as an index.
    const Case cases[] = {
        {"sport serial1\n", false, sim::RcScript::Frsky::SPORT, 1},
        {"frsky-d serial3\ntelemetry-log /tmp/x.csv\n", false, sim::RcScript::Frsky::D, 3},
        {"receiver ghst serial2\nsport serial1\n", true, sim::RcScript::Frsky::SPORT, 1},
        {"receiver ghst serial2\nat 3 ghst rfmode 10\n", true, sim::RcScript::Frsky::NONE, -1},
    };
    for (const Case &c : cases) {
        sim::RcScript s;
        std::string error;
        ASSERT_TRUE(s.parse(c.text, error)) << c.text << " -> " << error;
        EXPECT_EQ(s.has_receiver, c.has_receiver) << c.text;
        EXPECT_EQ(s.frsky, c.frsky) << c.text;
        EXPECT_EQ(s.frsky_port, c.frsky_port) << c.text;
    }
    sim::RcScript s;
    std::string error;
    ASSERT_TRUE(
        s.parse("receiver ghst serial2\nat 3 ghst rfmode 10\ntelemetry-log /tmp/x.csv\n", error));
    // The telemetry-log line comes after the step but adds none; its path is kept as text.
    ASSERT_EQ(s.steps.size(), 1u);
    EXPECT_EQ(s.steps[0].op, sim::RcScript::Step::Op::RF_MODE);
    // The mode number shares the count field with the other ops, so it has a meaning only together
    // with RF_MODE.
    EXPECT_EQ(s.steps[0].count, 10u);
    EXPECT_EQ(s.telemetry_log, "/tmp/x.csv");
}

// Link quality is stored as written, while the rssi loses its minus sign because count is
// unsigned: "rssi -60" gives 60. Both ends are covered, 0 and -255, and lq 0 is a real value, not
// a missing one.
TEST(RcScript, link_statistics_lines)
{
    using Op = sim::RcScript::Step::Op;
    sim::RcScript s;
    std::string error;
    ASSERT_TRUE(s.parse("receiver crsf serial2\nat 2 lq 80\nat 3 rssi -60\nat 4 lq 0\n"
                        "at 5 rssi -255\nat 6 rssi 0\n",
                        error))
        << error;
    const struct {
        Op op;
        unsigned count;
    } expected[] = {{Op::LINK_LQ, 80},
                    {Op::LINK_RSSI, 60},
                    {Op::LINK_LQ, 0},
                    {Op::LINK_RSSI, 255},
                    {Op::LINK_RSSI, 0}};
    ASSERT_EQ(s.steps.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(s.steps[i].op, expected[i].op) << i;
        EXPECT_EQ(s.steps[i].count, expected[i].count) << i;
    }
}

} // namespace

namespace {

// A mavlite line may carry one fault word before its request, and a poll line takes a count
// followed by its fault.
TEST(RcScript, reads_uplink_and_poll_faults)
{
    sim::RcScript s;
    std::string error;
    ASSERT_TRUE(s.parse("receiver fport-ni serial2\n"
                        "at 1 mavlite crc param-get CRUISE_SPEED\n"
                        "at 2 mavlite length=40 param-get CRUISE_SPEED\n"
                        "at 3 mavlite repeat command 176 4\n"
                        "at 4 poll 3 lost\n"
                        "at 5 poll 2 truncate\n"
                        "at 6 mavlite param-get CRUISE_SPEED\n",
                        error))
        << error;
    using Step = sim::RcScript::Step;
    ASSERT_EQ(s.steps.size(), 6u);
    EXPECT_EQ(s.steps[0].uplink_fault, Step::UplinkFault::CRC);
    // The message id follows from the request word: param-get gives 20 and command gives 76. The
    // 176 after "command" is an operand, not the id.
    EXPECT_EQ(s.steps[0].msgid, 20u);
    EXPECT_EQ(s.steps[1].uplink_fault, Step::UplinkFault::LENGTH);
    // The number behind "length=" is kept apart from the request. 40 is accepted here, 300 is
    // refused below.
    EXPECT_EQ(s.steps[1].fault_length, 40u);
    EXPECT_EQ(s.steps[2].uplink_fault, Step::UplinkFault::REPEAT);
    EXPECT_EQ(s.steps[2].msgid, 76u);
    EXPECT_EQ(s.steps[3].op, Step::Op::POLL_FAULT);
    EXPECT_EQ(s.steps[3].poll_fault, Step::PollFault::LOST);
    EXPECT_EQ(s.steps[3].count, 3u);
    EXPECT_EQ(s.steps[4].poll_fault, Step::PollFault::TRUNCATE);
    // Without a fault word the request is still a step, marked NONE.
    EXPECT_EQ(s.steps[5].uplink_fault, Step::UplinkFault::NONE);
    // A restart after the board's reset keeps everything but the requests.
    s.drop_uplink_requests();
    // Steps 0, 1, 2 and 5 were mavlite requests and are gone. The two poll faults move up to 0 and
    // 1, so an index taken before the drop is no longer valid.
    ASSERT_EQ(s.steps.size(), 2u);
    EXPECT_EQ(s.steps[0].op, Step::Op::POLL_FAULT);

    for (const char *bad : {"at 1 mavlite length=300 param-get X\n", "at 1 poll 0 crc\n",
                            "at 1 poll 2 sideways\n", "at 1 mavlite crc\n"}) {
        sim::RcScript t;
        EXPECT_FALSE(t.parse(std::string("receiver fport-ni serial2\n") + bad, error)) << bad;
        EXPECT_NE(error.find("line 2"), std::string::npos) << bad << error;
    }
}

} // namespace

// A transmitter heard only by the DroneCAN RC node: no receiver line
// needed, the steps kept; the line takes no argument.
TEST(RcScript, dronecan_line_stands_for_the_receiver)
{
    sim::RcScript s;
    std::string error;
    ASSERT_TRUE(s.parse("dronecan\nat 2 ch3 1700\n", error)) << error;
    // This kind of receiver has its own flag, so code that asks only has_receiver will not see it.
    EXPECT_TRUE(s.can_receiver);
    EXPECT_FALSE(s.has_receiver);
    ASSERT_EQ(s.steps.size(), 1u);
    // The zero-based numbering holds here too: "ch3" gives 2.
    EXPECT_EQ(s.steps[0].first, 2u);
    EXPECT_EQ(s.steps[0].values_us, std::vector<uint16_t>{1700});
    sim::RcScript bad;
    EXPECT_FALSE(bad.parse("dronecan serial1\n", error));
    EXPECT_NE(error.find("line 1:"), std::string::npos) << error;
}
