// The DroneCAN node: start-up steps and their failures (CAN log texts),
// the unique id, the periodic broadcasts, ESC and actuator commands at
// their edges, GetNodeInfo answers, remote parameters and received ESC
// status, Button and LogMessage, Stats with option bit 8, the MPPT output
// request, and the remote requests of drivers below the node (replies
// only from the node asked).
// What the node puts on the bus is read back with the wire decoder
// written in the tests from the protocol rules (RefWire), never with the
// node's own coders.
#include "tests/can/DroneCANFixture.hpp"

#include <cmath>

namespace can_test {
namespace {

// The five announcements are made inside init(), one NodeStatus per transport run, so they are on
// the bus before the first pass. The thread is noted by name in n.threads, which lets the test
// count how often one was asked for.
TEST_F(DroneCANTest, StartUpAnnouncesFiveTimesThenStartsTheThread)
{
    on_board([&] {
        TestNode n;
        configure(1, HK_CAN::None);
        mgr->init();
        ASSERT_TRUE(n.add_interface(&iface));
        n.init(0, false);
        EXPECT_TRUE(n.initialized());
        EXPECT_EQ(n.transport_runs, 5u);
        ASSERT_EQ(n.threads.size(), 1u);
        EXPECT_EQ(n.threads[0], "dronecan_0");
        const auto status = messages(341, NODE_STATUS_SIG);
        ASSERT_EQ(status.size(), 5u);
        for (const Sent &s : status) {
            // A DroneCAN id holds the priority in bits 24 to 28 and the sender's node id in bits 0
            // to 6; 31 is the lowest priority.
            EXPECT_EQ(s.id >> 24, 31u);   // priority
            EXPECT_EQ(s.id & 0x7Fu, 10u); // CAN_D1_UC_NODE default
            // NodeStatus takes 56 bits, so its 7 bytes and the tail byte just fill one CAN frame.
            ASSERT_EQ(s.payload.size(), 7u);
        }
        // Uptime counts the announcements' seconds (0, 1, 2, 3, 4).
        for (size_t i = 0; i < status.size(); i++) {
            RefWire::Reader r(status[i].payload);
            EXPECT_EQ(r.get(32), i);
            EXPECT_EQ(r.get(2), 0u); // healthy
            EXPECT_EQ(r.get(3), 0u); // operational
        }
        const std::string l = log();
        EXPECT_NE(l.find("\nDroneCAN INFO :DroneCAN: init done\n\r"), std::string::npos) << l;
        // Twice is refused, and logged.
        n.init(0, false);
        EXPECT_NE(log().find("\nDroneCAN ERROR :DroneCAN: init called more than once\n\r"),
                  std::string::npos);
        EXPECT_EQ(n.threads.size(), 1u);
    });
}

// At whichever step init() fails, it logs no success and leaves initialized() false. No interface
// is added here, so the thread case also shows that init() gets as far as creating the thread
// without one.
TEST_F(DroneCANTest, StartUpFailuresLeaveTheNodeUninitialised)
{
    struct Case {
        const char *what;
        int16_t pool;
        bool uid;
        bool thread_ok;
        uint8_t index;
        const char *line; // null: no error line
    };
    const Case cases[] = {
        {"negative pool", -1, true, true, 0,
         "\nDroneCAN ERROR :DroneCAN: Failed to allocate memory pool\n\r"},
        {"pool below 4 bytes", 3, true, true, 0,
         "\nDroneCAN ERROR :DroneCAN: Failed to allocate memory pool\n\r"},
        {"no system id", 8192, false, true, 0, nullptr},
        {"thread refused", 8192, true, false, 0,
         "\nDroneCAN ERROR :DroneCAN: couldn't create thread\n\r"},
        {"wrong index", 8192, true, true, 1,
         "\nDroneCAN ERROR :DroneCAN: init called with wrong driver_index"},
    };
    for (const Case &c : cases) {
        on_board([&] {
            TestNode n;
            configure(1, HK_CAN::None);
            mgr->init();
            n._pool_size.set(c.pool);
            if (!c.uid) {
                // An empty uid stands for a board that gives no system id; this failure is silent,
                // hence the null line in its case.
                n.uid.clear();
            }
            n.thread_ok = c.thread_ok;
            n.init(c.index, false);
            EXPECT_FALSE(n.initialized()) << c.what;
            const std::string l = log();
            if (c.line != nullptr) {
                EXPECT_NE(l.find(c.line), std::string::npos) << c.what << ": " << l;
            } else {
                EXPECT_EQ(l.find("ERROR"), std::string::npos) << c.what << ": " << l;
            }
            EXPECT_EQ(l.find("init done"), std::string::npos) << c.what;
        });
        next_case();
    }
}

// The chip's 12 bytes, 4 zeros, the node id added to byte 11 mod 256.
TEST_F(DroneCANTest, UniqueIdIsTheChipIdPaddedWithTheNodeIdAdded)
{
    struct Case {
        int8_t node;
        uint8_t byte11;
    };
    // Worked out: 0xF8 + 10 = 0x102 leaves 0x02, 0xF8 + 125 = 0x175 leaves 0x75, and 0xF8 + 1 =
    // 0xF9 does not overflow.
    const Case cases[] = {{10, 0x02}, {125, 0x75}, {1, 0xF9}}; // 0xF8 + node, mod 256
    for (const Case &c : cases) {
        on_board([&] {
            TestNode n;
            n._node.set(c.node);
            start(n);
            const uint8_t *u = n.unique_id();
            // Bytes 0 to 10 must be the chip's own in the cases that overflow too: a carry out of
            // byte 11 is dropped and not added to a neighbour.
            for (int i = 0; i < 11; i++) {
                EXPECT_EQ(u[i], 0x10 + i);
            }
            EXPECT_EQ(u[11], c.byte11) << int(c.node);
            for (int i = 12; i < 16; i++) {
                EXPECT_EQ(u[i], 0);
            }
        });
        next_case();
    }
}

// A full exchange over the fake bus: the request is framed by RefWire, processRx() has the node
// decode it and queue its answer, processTx() puts the answer's frames into iface.sent, and the
// test joins them again.
TEST_F(DroneCANTest, GetNodeInfoAnswersVersionsUniqueIdAndName)
{
    on_board([&] {
        TestNode n;
        start(n);
        // A request from node 42, transfer id 3 (empty payload).
        const auto frames =
            RefWire::frames_of(RefWire::service_id(24, 1, true, 10, 42), 3, GET_NODE_INFO_SIG, {});
        // Service ids have 29 bits, so the frame needs the extended-format flag beside the id.
        for (const auto &f : frames) {
            iface.bus_frame(HK_HAL::CANFrame(f.id | HK_HAL::CANFrame::FLAG_EFF, f.data.data(),
                                             uint8_t(f.data.size())));
        }
        n.get_canard_iface().processRx();
        n.get_canard_iface().processTx(false);
        std::vector<RefWire::Frame> rsp;
        for (const auto &s : iface.sent) {
            const uint32_t id = s.frame.id & 0x1FFFFFFFU;
            // In the answer the two nodes change places: destination 42, source 10. Frames with
            // another id, such as the start-up announcements, are left out.
            if (id == RefWire::service_id(24, 1, false, 42, 10)) {
                rsp.push_back({id, std::vector<uint8_t>(s.frame.data, s.frame.data + s.frame.dlc)});
            }
        }
        std::vector<uint8_t> payload;
        // The answer is longer than one frame, so its frames are joined here; the signature is
        // needed because it enters the CRC of a multi-frame transfer.
        ASSERT_TRUE(RefWire::payload_of(rsp, GET_NODE_INFO_SIG, payload));
        EXPECT_EQ(rsp[0].data.back() & 0x1F, 3); // the request's transfer id
        RefWire::Reader r(payload);
        r.skip(56);              // NodeStatus
        EXPECT_EQ(r.get(8), 1u); // software major
        EXPECT_EQ(r.get(8), 0u); // minor
        r.skip(8 + 32 + 64);     // optional flags, commit, image crc
        EXPECT_EQ(r.get(8), 1u); // hardware major
        EXPECT_EQ(r.get(8), 0u);
        std::vector<uint8_t> uid;
        for (int i = 0; i < 16; i++) {
            uid.push_back(uint8_t(r.get(8)));
        }
        EXPECT_EQ(uid, std::vector<uint8_t>(n.unique_id(), n.unique_id() + 16));
        const unsigned coa = unsigned(r.get(8)); // certificate length
        r.skip(8 * coa);
        std::string name;
        // The name is the last field and has no length on the wire, so it runs to the end of the
        // payload; fewer than 8 bits left would be padding.
        while (r.left() >= 8) {
            name.push_back(char(r.get(8)));
        }
        EXPECT_EQ(name, "org.halvark.rover:0");
    });
}

// The array starts at the channel given by the offset and ends at the highest channel that is in
// the ESC mask and allowed by the safety state. Mask 0xC with offset 0 gives four entries,
// channels 0 and 1 as zero; with offset 2 it gives two. With safety on and safety mask 0x2, mask
// 0xF shrinks to channel 1, hence {0, 8191}.
TEST_F(DroneCANTest, EscCommandsSpanTheOffsetToTheHighestMaskedChannel)
{
    struct Case {
        const char *what;
        int32_t esc_bm;
        int8_t offset;
        int32_t reversible;
        uint8_t safety;
        uint32_t safety_mask;
        uint16_t pulse;
        std::vector<int> expected; // empty: nothing sent
    };
    // One-way: (u + 1) * 8191 / 2 with u = (p - 1500) / 500; reversible u * 8191.
    const Case cases[] = {
        {"mask 0b1100, offset 0", 0xC, 0, 0, 0, 0, 2000, {0, 0, 8191, 8191}},
        {"mask 0b1100, offset 2", 0xC, 2, 0, 0, 0, 2000, {8191, 8191}},
        {"1500 one-way", 0x1, 0, 0, 0, 0, 1500, {4095}},
        {"1500 reversible", 0x1, 0, 0x1, 0, 0, 1500, {0}},
        {"1000 reversible", 0x1, 0, 0x1, 0, 0, 1000, {-8191}},
        {"below range one-way", 0x1, 0, 0, 0, 0, 900, {0}},
        {"offset past mask", 0x3, 4, 0, 0, 0, 2000, {}},
        {"safety on, no mask", 0xF, 0, 0, 1, 0, 2000, {}},
        {"safety on, mask ch 2", 0xF, 0, 0, 1, 0x2, 2000, {0, 8191}},
        {"safety off", 0x1, 0, 0, 2, 0, 2000, {8191}},
    };
    // At 1500 u is 0, giving 4095.5 one-way and 0 reversible. At 900 u is -1.2 and the one-way
    // formula gives about -819, which is held at 0.
    for (const Case &c : cases) {
        on_board([&] {
            TestNode n;
            n._esc_bm.set(c.esc_bm);
            n._esc_offset.set(c.offset);
            n._esc_rv.set(c.reversible);
            n.safety = c.safety;
            n.mask = c.safety_mask;
            start(n);
            n.active_channels = 0xFFFF;
            std::fill(std::begin(n.pulses), std::end(n.pulses), c.pulse);
            n.SRV_push_servos();
            // No pass() is needed: SRV_push_servos() sends the ESC command itself, unlike the
            // actuator commands, which wait for the node's pass.
            const auto cmds = messages(1030, RAW_COMMAND_SIG);
            if (c.expected.empty()) {
                EXPECT_TRUE(cmds.empty()) << c.what;
                // Leaves the lambda and not the test, so next_case() still runs.
                return;
            }
            ASSERT_EQ(cmds.size(), 1u) << c.what;
            EXPECT_EQ(cmds[0].id >> 24, 7u) << c.what;
            const auto v = raw_command(cmds[0].payload);
            ASSERT_EQ(v.size(), c.expected.size()) << c.what;
            for (size_t i = 0; i < v.size(); i++) {
                EXPECT_NEAR(v[i], c.expected[i], 1) << c.what << " entry " << i;
            }
            EXPECT_EQ(n.esc_sent(), 1u);
        });
        next_case();
    }
}

// Two pushes, one command: the first has a fresh pulse on channel 0, the second has none. If the
// old value were sent again for lack of a new one, the count would be 2.
TEST_F(DroneCANTest, EscCommandsGoOutOnlyForNewPulses)
{
    on_board([&] {
        TestNode n;
        n._esc_bm.set(0x1);
        start(n);
        n.active_channels = 0x1;
        n.pulses[0] = 1600;
        n.SRV_push_servos();
        n.active_channels = 0; // no function: no new pulse
        n.SRV_push_servos();
        EXPECT_EQ(messages(1030, RAW_COMMAND_SIG).size(), 1u);
    });
}

// One ArrayCommand holds 15 commands, so 16 channels need two messages of 15 and 1. Unitless
// values are (pulse - 1500) / 500 held within -1..1: 1750 gives 0.5, and 2200 would give 1.4 but
// is sent as 1.0. With the PWM option the pulse goes out as it is, 1234, under type 4.
TEST_F(DroneCANTest, ActuatorCommandsSplitIntoArraysOfFifteen)
{
    struct Case {
        const char *what;
        int32_t servo_bm;
        bool pwm;
        uint16_t pulse;
        std::vector<size_t> sizes;
        unsigned type;
        double value;
    };
    const Case cases[] = {
        {"16 unitless", 0xFFFF, false, 1750, {15, 1}, 0, 0.5},
        {"15 exactly", 0x7FFF, false, 1250, {15}, 0, -0.5},
        {"one pwm", 0x100, true, 1234, {1}, 4, 1234.0},
        {"clamped high", 0x1, false, 2200, {1}, 0, 1.0},
        {"clamped low", 0x1, false, 800, {1}, 0, -1.0},
    };
    for (const Case &c : cases) {
        on_board([&] {
            TestNode n;
            n._servo_bm.set(c.servo_bm);
            if (c.pwm) {
                n._options.set(HK_DroneCAN::USE_ACTUATOR_PWM);
            }
            start(n);
            n.active_channels = 0xFFFF;
            std::fill(std::begin(n.pulses), std::end(n.pulses), c.pulse);
            n.SRV_push_servos();
            // SRV_push_servos() stores the values; the send belongs to the node's pass, made 20 ms
            // on so that a period of the default 50 Hz has gone by.
            pass(n, n.now_us + 20000);
            const auto arrays = messages(1010, ARRAY_COMMAND_SIG);
            ASSERT_EQ(arrays.size(), c.sizes.size()) << c.what;
            std::vector<unsigned> ids;
            for (size_t i = 0; i < arrays.size(); i++) {
                // Priority 8 is one step behind the 7 of the ESC commands: the lower number wins
                // on the bus.
                EXPECT_EQ(arrays[i].id >> 24, 8u);
                const auto a = array_command(arrays[i].payload);
                ASSERT_EQ(a.size(), c.sizes[i]) << c.what;
                for (const Actuator &x : a) {
                    ids.push_back(x.id);
                    EXPECT_EQ(x.type, c.type) << c.what;
                    // Values travel as float16, whose step at 1234 is 1.0; the tolerance there is
                    // 1.235, and 0.0015 at 0.5.
                    EXPECT_NEAR(x.value, c.value, 1e-3 * (1.0 + fabs(c.value))) << c.what;
                }
            }
            // Actuator id = channel + 1, in channel order.
            std::vector<unsigned> expected_ids;
            for (unsigned ch = 0; ch < 16; ch++) {
                if ((uint32_t(c.servo_bm) & (1U << ch)) != 0) {
                    expected_ids.push_back(ch + 1);
                }
            }
            EXPECT_EQ(ids, expected_ids) << c.what;
            // Sent values are not sent again without a new push.
            iface.sent.clear();
            // 60 ms are three periods, so silence here comes from the lack of new values and not
            // from the rate limit.
            pass(n, n.now_us + 60000);
            EXPECT_TRUE(messages(1010, ARRAY_COMMAND_SIG).empty()) << c.what;
        });
        next_case();
    }
}

// CAN_D1_UC_SRV_RT (50 Hz: every 20 ms) holds whatever the node thread's
// pass cadence: each window of 20 ms gets one ArrayCommand, however late
// in it the pass comes; after a stall the sends resume without a burst.
TEST_F(DroneCANTest, ActuatorCommandsKeepTheirRateWhateverThePassCadence)
{
    // Steps of 1.3 and 3.7 ms do not divide 20 ms, which brings out drift. If the next send were
    // due 20 ms after the last one, steps of 3.7 ms would send once in 22.2 ms, about 90 times in
    // 2 s, far outside the tolerance.
    const struct {
        uint64_t step_us;
        uint64_t stall_us; // one gap at 0.5 s
    } cases[] = {
        {1000, 0},
        {1300, 0},
        {3700, 0},
        {1100, 100000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step_us);
        on_board([&] {
            TestNode n;
            n._servo_bm.set(0x1);
            start(n);
            n.active_channels = 0xFFFF;
            std::fill(std::begin(n.pulses), std::end(n.pulses), uint16_t(1600));
            const uint64_t t0 = n.now_us + 1000;
            unsigned sends = 0, right_after_stall = 0;
            bool stalled = false;
            for (uint64_t t = t0; t < t0 + 2000000; t += c.step_us) {
                if (!stalled && c.stall_us > 0 && t >= t0 + 500000) {
                    stalled = true;
                    t += c.stall_us;
                }
                // A push before each pass keeps new values waiting, so a pass that sends nothing
                // does so because of the rate.
                n.SRV_push_servos();
                iface.sent.clear();
                pass(n, t);
                const size_t k = messages(1010, ARRAY_COMMAND_SIG).size();
                sends += unsigned(k);
                // Five passes fall into these first 5 ms after the gap, at 1.1 ms steps. A node
                // that made up for the five windows it missed would send in several of them.
                if (stalled && t < t0 + 500000 + c.stall_us + 5000) {
                    right_after_stall += unsigned(k);
                }
            }
            // 2 s of 20 ms windows, less the stalled 100 ms (5 windows).
            const double want = 100.0 - double(c.stall_us) / 20000.0;
            // For the stall case want is 100 - 5 = 95; the one send of leeway allows for windows
            // cut at the start and end of the run.
            EXPECT_NEAR(double(sends), want, 1.0);
            EXPECT_LE(right_after_stall, 1u);
        });
        next_case();
    }
}

// SafetyState needs a reason to be sent: a safety switch or an output mask. Without a switch and
// with ESC mask 0x1 it says 255; with the switch on and no safety mask the ESC mask has no effect
// and it says 0. ArmingStatus goes out in the five cases alike.
TEST_F(DroneCANTest, SafetyAndArmingStateEveryHalfSecond)
{
    struct Case {
        const char *what;
        uint8_t safety;
        int32_t esc_bm;
        bool armed;
        int safety_status; // -1: no SafetyState
        unsigned arming;
    };
    const Case cases[] = {
        {"no switch, no mask", 0, 0, false, -1, 0},
        {"safety on", 1, 0, false, 0, 0},
        {"safety off, armed", 2, 0, true, 255, 255},
        {"mask in force", 0, 0x1, false, 255, 0},
        {"safety on, mask 0 clears masks", 1, 0x1, false, 0, 0},
    };
    for (const Case &c : cases) {
        on_board([&] {
            TestNode n;
            n._esc_bm.set(c.esc_bm);
            n.safety = c.safety;
            n.armed = c.armed;
            start(n);
            n.active_channels = 0x1;
            n.pulses[0] = 1500;
            n.SRV_push_servos();
            iface.sent.clear();
            for (int i = 0; i < 4; i++) { // 0, 250, 500, 750 ms after the start
                pass(n, n.now_us + uint64_t(i) * 250000U);
            }
            const auto safety = messages(20000, SAFETY_STATE_SIG);
            const auto arming = messages(1100, ARMING_STATUS_SIG);
            ASSERT_EQ(arming.size(), 2u) << c.what;
            for (const Sent &s : arming) {
                ASSERT_EQ(s.payload.size(), 1u);
                EXPECT_EQ(s.payload[0], c.arming) << c.what;
            }
            if (c.safety_status < 0) {
                EXPECT_TRUE(safety.empty()) << c.what;
            } else {
                ASSERT_EQ(safety.size(), 2u) << c.what;
                EXPECT_EQ(safety[0].payload.at(0), c.safety_status) << c.what;
            }
        });
        next_case();
    }
}

// The yaw is sent as 360 - yaw, cut to whole degrees and then multiplied by 100: 45.25 gives
// 314.75, then 314, then 31400. Yaw 0 gives 36000 and does not wrap to 0. At 20 Hz the 200 ms hold
// 4 periods, at 10 Hz 2, and rate 0 turns the message off.
TEST_F(DroneCANTest, NotifyStateCarriesFlagsAndYawAtItsRate)
{
    struct Case {
        int16_t rate_hz;
        float yaw_deg;
        size_t expected; // over 200 ms in 10 ms steps
        uint16_t yaw_aux;
    };
    const Case cases[] = {
        {20, 90.0f, 4, 27000},  // (360 - 90) * 100
        {20, 0.0f, 4, 36000},   // 360 * 100
        {20, 359.5f, 4, 0},     // integer part of 0.5, then * 100
        {10, 45.25f, 2, 31400}, // integer part of 314.75
        {0, 90.0f, 0, 0},
    };
    for (const Case &c : cases) {
        on_board([&] {
            TestNode n;
            n._notify_rate_hz.set(c.rate_hz);
            n.yaw_deg = c.yaw_deg;
            start(n);
            // The flags are global, so they are cleared before the three are set and again after
            // the passes; left set, they would reach later cases and tests.
            HK_NotifyState::flags = HK_NotifyFlags{};
            HK_NotifyState::flags.armed = 1;
            HK_NotifyState::flags.ekf_bad = 1;
            HK_NotifyState::flags.video_recording = 1;
            for (int i = 0; i < 20; i++) {
                pass(n, n.now_us + uint64_t(i) * 10000U);
            }
            HK_NotifyState::flags = HK_NotifyFlags{};
            const auto notes = messages(20007, NOTIFY_STATE_SIG);
            ASSERT_EQ(notes.size(), c.expected) << c.rate_hz;
            for (const Sent &s : notes) {
                RefWire::Reader r(s.payload);
                EXPECT_EQ(r.get(8), 0u); // yaw in centidegrees
                ASSERT_EQ(r.get(8), 2u);
                const uint16_t yaw = uint16_t(r.get(8) | (r.get(8) << 8));
                EXPECT_EQ(yaw, c.yaw_aux) << c.yaw_deg;
                // Equality over the 64 bits also shows that no flag but the three set above went
                // out.
                EXPECT_EQ(r.get(64), (1ULL << 1) | (1ULL << 11) | (1ULL << 21));
            }
        });
        next_case();
    }
}

// The store index is the sender's index plus the ESC offset: 1 + 2 lands in 3, while 12 + 4 = 16
// is past the 16 entries and drops the whole message. A value that cannot be used drops just
// itself: with a NaN voltage the rpm and temperature are still stored. 1000 K is 72685
// centidegrees, more than the 32767 an int16 can hold.
TEST_F(DroneCANTest, EscStatusReachesTelemetryAtIndexPlusOffset)
{
    struct Case {
        const char *what;
        int8_t offset;
        uint8_t esc_index;
        float voltage;
        float temperature_k;
        int stored_index; // -1: ignored
        bool voltage_present;
        bool temperature_present;
        int16_t temp_cdeg;
    };
    const Case cases[] = {
        {"plain", 0, 1, 12.0f, 300.15f, 1, true, true, 2700},
        {"offset 2", 2, 1, 12.0f, 300.15f, 3, true, true, 2700},
        {"index past the store", 4, 12, 12.0f, 300.15f, -1, false, false, 0},
        {"NaN voltage", 0, 0, NAN, 300.15f, 0, false, true, 2700},
        {"temperature above int16 centidegrees", 0, 0, 12.0f, 1000.0f, 0, true, false, 0},
        {"infinite temperature", 0, 0, 12.0f, INFINITY, 0, true, false, 0},
    };
    for (const Case &c : cases) {
        on_board([&] {
            TestNode n;
            n._esc_offset.set(c.offset);
            start(n);
            // esc.Status from node 20: u32 errors, f16 V, A, K, s18 rpm,
            // u7 power, u5 index.
            RefWire::Writer w;
            w.put(3, 32);
            w.put(RefWire::f16_from_double(c.voltage, false), 16);
            w.put(RefWire::f16_from_double(2.5, false), 16);
            w.put(RefWire::f16_from_double(c.temperature_k, false), 16);
            w.put_signed(1200, 18);
            w.put(50, 7);
            w.put(c.esc_index, 5);
            for (const auto &f : RefWire::frames_of(RefWire::message_id(24, 1034, 20), 0,
                                                    ESC_STATUS_SIG, w.bytes())) {
                iface.bus_frame(HK_HAL::CANFrame(f.id | HK_HAL::CANFrame::FLAG_EFF, f.data.data(),
                                                 uint8_t(f.data.size())));
            }
            n.get_canard_iface().processRx();
            // The 16 entries are read back one by one, so a value that lands in a wrong slot is
            // found as well as a missing one.
            for (uint8_t i = 0; i < 16; i++) {
                float v = 0.0f, rpm = 0.0f;
                int16_t t = 0;
                const bool here = int(i) == c.stored_index;
                EXPECT_EQ(esc_telem_store->get_raw_rpm(i, rpm), here) << c.what << " " << int(i);
                if (here) {
                    EXPECT_FLOAT_EQ(rpm, 1200.0f);
                }
                EXPECT_EQ(esc_telem_store->get_voltage(i, v), here && c.voltage_present) << c.what;
                EXPECT_EQ(esc_telem_store->get_temperature(i, t), here && c.temperature_present)
                    << c.what;
                // The nearest float16 to 300.15 K is 300.25 K, read as about 2710 centidegrees; 25
                // covers one step of the format.
                if (here && c.temperature_present) {
                    // 300.15 K is 27 °C; float16 steps are 0.25 K there.
                    EXPECT_NEAR(t, c.temp_cdeg, 25) << c.what;
                }
            }
        });
        next_case();
    }
}

// A request has three stages: get_parameter_on_node() notes it, loop_once() sends it, and an
// answer or the timeout frees the one place for it. A null callback is refused and leaves that
// place free, since the next call succeeds.
TEST_F(DroneCANTest, RemoteParameterRequestTimesOutAfter100ms)
{
    on_board([&] {
        TestNode n;
        start(n);
        HK_DroneCAN::ParamGetSetIntCb dummy; // never answered, so never called
        EXPECT_FALSE(n.get_parameter_on_node(42, "GPS_TYPE", nullptr));
        HK_DroneCAN::ParamGetSetIntCb *p = &dummy;
        ASSERT_TRUE(n.get_parameter_on_node(42, "GPS_TYPE", p));
        EXPECT_FALSE(n.get_parameter_on_node(42, "GPS_TYPE", p)); // one at a time
        n.loop_once();
        n.get_canard_iface().processTx(false);
        // The GetSet request went to node 42 with the name.
        std::vector<RefWire::Frame> req;
        for (const auto &s : iface.sent) {
            const uint32_t id = s.frame.id & 0x1FFFFFFFU;
            if (id == RefWire::service_id(24, 11, true, 42, 10)) {
                req.push_back({id, std::vector<uint8_t>(s.frame.data, s.frame.data + s.frame.dlc)});
            }
        }
        std::vector<uint8_t> payload;
        ASSERT_TRUE(RefWire::payload_of(req, GET_SET_SIG, payload));
        RefWire::Reader r(payload);
        EXPECT_EQ(r.get(13), 0u); // index
        // An empty value makes GetSet a read, and the name, not the index, picks the parameter.
        EXPECT_EQ(r.get(3), 0u);  // Value tag: empty
        std::string name;
        while (r.left() >= 8) {
            name.push_back(char(r.get(8)));
        }
        EXPECT_EQ(name, "GPS_TYPE");
        // 1 ms past the 100 ms limit. The next request, to another node, is taken because this
        // pass gave up the old one.
        pass(n, n.now_us + 101000);
        EXPECT_TRUE(n.get_parameter_on_node(43, "GPS_TYPE", p)); // abandoned, free again
    });
}

// Hardpoint commands at CAN_D1_UC_RLY_RT, one hardpoint per period in
// turn; none at rate 0 or with no hardpoint in use. Command: u8 id, u16.
TEST_F(DroneCANTest, HardpointCommandsAtTheRelayRate)
{
    // 1 s in 10 ms steps holds 10 periods at 10 Hz and 50 at 50 Hz. The period belongs to the node
    // and not to a hardpoint: two of them at 10 Hz share the 10 commands, five each.
    struct Case {
        int16_t rate_hz;
        std::vector<std::pair<uint8_t, uint16_t>> hardpoints;
        size_t expected; // over 1 s in 10 ms steps
    };
    const Case cases[] = {
        {0, {{0, 1}}, 0},
        {10, {}, 0},
        {10, {{0, 1}, {3, 0}}, 10},
        {50, {{7, 1}}, 50},
    };
    for (const Case &c : cases) {
        on_board([&] {
            TestNode n;
            n._relay_rate_hz.set(c.rate_hz);
            n.hardpoints = c.hardpoints;
            start(n);
            for (int i = 0; i < 100; i++) {
                pass(n, n.now_us + uint64_t(i) * 10000U);
            }
            const auto cmds = messages(1070, HARDPOINT_SIG);
            // A wrong count stops the case here. An empty hardpoint list expects 0 commands, so
            // the loop with its modulo by the list's size is not entered then.
            ASSERT_EQ(cmds.size(), c.expected) << c.rate_hz;
            for (size_t i = 0; i < cmds.size(); i++) {
                // The first command is for the second entry, not the first: with hardpoints 0 and
                // 3 the order on the bus is 3, 0, 3, 0. A single hardpoint takes each turn.
                const auto &want = c.hardpoints[(i + 1) % c.hardpoints.size()];
                ASSERT_EQ(cmds[i].payload.size(), 3u);
                EXPECT_EQ(cmds[i].payload[0], want.first);
                EXPECT_EQ(cmds[i].payload[1] | (cmds[i].payload[2] << 8), want.second);
            }
        });
        next_case();
    }
}

// The manager's own creation: the node for DroneCAN, the PiccoloCAN
// driver for its protocol, nothing for the sensors' protocols (they claim
// the slot themselves).
class CreatingManager : public HK_CANManager {
public:
    // Opens the base class's create_driver() to the test; failed tells an allocation that went
    // wrong apart from a protocol that gets no driver here.
    HK_CANDriver *create(HK_CAN::Protocol p, bool &failed) { return create_driver(p, failed); }
};

TEST_F(DroneCANTest, ManagerCreatesTheNodeForDroneCANOnly)
{
    mgr.reset();
    CreatingManager m;
    // Starts as true, so the first check proves that create_driver() writes false even when it
    // returns null.
    bool failed = true;
    EXPECT_EQ(m.create(HK_CAN::Benewake, failed), nullptr);
    EXPECT_FALSE(failed);
    EXPECT_NE(m.create(HK_CAN::PiccoloCAN, failed), nullptr);
    EXPECT_FALSE(failed);
    HK_CANDriver *d = m.create(HK_CAN::DroneCAN, failed);
    EXPECT_NE(d, nullptr);
    EXPECT_FALSE(failed);
    // Its parameters carry their defaults.
    HK_DroneCAN *node = static_cast<HK_DroneCAN *>(d);
    EXPECT_EQ(node->_node.get(), 10);
    EXPECT_EQ(node->_pool_size.get(), 8192);
    EXPECT_EQ(node->_servo_rate_hz.get(), 50);
    EXPECT_EQ(node->_notify_rate_hz.get(), 20);
}

namespace {

// Puts one transfer from another node on the bus, framed by the tests'
// wire writer.
void bus_transfer(can_test::FakeCANIface &iface, uint32_t id, unsigned transfer_id,
                  uint64_t signature, const std::vector<uint8_t> &payload)
{
    for (const auto &f : RefWire::frames_of(id, transfer_id, signature, payload)) {
        iface.bus_frame(HK_HAL::CANFrame(f.id | HK_HAL::CANFrame::FLAG_EFF, f.data.data(),
                                         uint8_t(f.data.size())));
    }
}

// A driver below the node asking for a remote parameter, as the GPS
// driver does: what it was told.
struct RemoteReplies {
    // The node takes plain functions with a context pointer, so the callbacks are static and find
    // their object through ctx; the object must live as long as a request is pending.
    std::vector<std::pair<std::string, int32_t>> got;
    int32_t set_to = -1; // the value to set in reply, -1 none
    std::vector<bool> saves;
    static bool on_int(void *ctx, HK_DroneCANNodeIface *, uint8_t, const char *name, int32_t &v)
    {
        RemoteReplies *r = static_cast<RemoteReplies *>(ctx);
        r->got.emplace_back(name, v);
        // Returning true with v changed asks the node to set that value on the remote side. set_to
        // is cleared first, so the answer to that set does not lead to another set, and so on
        // without end.
        if (r->set_to >= 0) {
            v = r->set_to;
            r->set_to = -1;
            return true;
        }
        return false;
    }
    static void on_save(void *ctx, HK_DroneCANNodeIface *, uint8_t, bool ok)
    {
        static_cast<RemoteReplies *>(ctx)->saves.push_back(ok);
    }
};

// A GetSet response: void5, Value (3-bit tag, integer 1 = int64), void5,
// empty default, void6, empty max, void6, empty min, the name as tail.
std::vector<uint8_t> get_set_int_response(const std::string &name, int64_t value)
{
    // The void fields pad their tags to whole bytes, so the int64 starts at byte 1 and the name
    // after 1 + 8 + 3 = 12 bytes. Tag 0 marks default, max and min as empty.
    RefWire::Writer w;
    w.put(0, 5);
    w.put(1, 3);
    w.put_signed(value, 64);
    w.put(0, 5);
    w.put(0, 3);
    w.put(0, 6);
    w.put(0, 2);
    w.put(0, 6);
    w.put(0, 2);
    for (char c : name) {
        w.put(uint8_t(c), 8);
    }
    return w.bytes();
}

} // namespace

// Button 1 is the safety button: its press time is handed on unchanged, 255 included, once for the
// message. Buttons 0 and 2 leave no press.
TEST_F(DroneCANTest, ButtonPressOnlyOfTheSafetyButton)
{
    const struct {
        uint8_t button, press_time;
        bool taken;
    } cases[] = {{1, 3, true}, {1, 255, true}, {2, 3, false}, {0, 10, false}};
    for (const auto &c : cases) {
        on_board([&] {
            TestNode n;
            start(n);
            // Button: u8 button, u8 press time (0.1 s units).
            RefWire::Writer w;
            w.put(c.button, 8);
            w.put(c.press_time, 8);
            bus_transfer(iface, RefWire::message_id(24, 20001, 33), 0, 0x0645A46EFBA7466EULL,
                         w.bytes());
            n.get_canard_iface().processRx();
            if (c.taken) {
                EXPECT_EQ(n.presses, std::vector<uint8_t>{c.press_time});
            } else {
                EXPECT_TRUE(n.presses.empty()) << int(c.button);
            }
        });
        next_case();
    }
}

// At log level 0 a received LogMessage is dropped; at 1 and 4 it becomes a status text. That text
// gains the sender's node id, 77, and loses the source name.
TEST_F(DroneCANTest, LogMessageBecomesAStatusTextWithTheLogOn)
{
    const struct {
        int8_t loglevel;
        bool text;
    } cases[] = {{4, true}, {1, true}, {0, false}};
    for (const auto &c : cases) {
        on_board([&] {
            TestNode n;
            configure(1, HK_CAN::None, 0, c.loglevel);
            mgr->init();
            ASSERT_TRUE(n.add_interface(&iface));
            n.init(0, false);
            texts().clear();
            // LogMessage: u3 level, u8[<=31] source (5-bit length), text
            // as the tail array.
            RefWire::Writer w;
            // The 3-bit level and the 5-bit length fill one byte. Length 3 takes "gps" as the
            // source, so "bad fix" is what remains as text.
            w.put(2, 3);
            w.put(3, 5);
            for (char ch : std::string("gpsbad fix")) {
                w.put(uint8_t(ch), 8);
            }
            bus_transfer(iface, RefWire::message_id(24, 16383, 77), 5, 0xD654A48E0C049D75ULL,
                         w.bytes());
            n.get_canard_iface().processRx();
            bool found = false;
            for (const auto &t : texts()) {
                if (t.text == "CAN[77] bad fix") {
                    found = true;
                    EXPECT_EQ(t.severity, 6);
                }
            }
            EXPECT_EQ(found, c.text) << int(c.loglevel);
        });
        next_case();
    }
}

TEST_F(DroneCANTest, StatsWithNodeStatusOnlyWithOptionBit8)
{
    for (const bool stats : {false, true}) {
        on_board([&] {
            TestNode n;
            n._options.set(stats ? HK_DroneCAN::SEND_STATS : 0);
            start(n);
            // Three frames from another node count as received.
            RefWire::Writer w;
            w.put(1, 8);
            w.put(1, 8);
            // The transfers get different transfer ids, since a repeated id from the same node
            // would be taken for a duplicate.
            for (int i = 0; i < 3; i++) {
                bus_transfer(iface, RefWire::message_id(24, 20001, 33), unsigned(i),
                             0x0645A46EFBA7466EULL, w.bytes());
            }
            n.get_canard_iface().processRx();
            iface.sent.clear();
            // Just over a second on, the next NodeStatus is due, and Stats goes out with it when
            // the option is set.
            pass(n, n.now_us + 1001000);
            const auto all = messages(342, HK_DSDL::dronecan::protocol::Stats::SIGNATURE);
            if (!stats) {
                EXPECT_TRUE(all.empty());
                return;
            }
            ASSERT_EQ(all.size(), 1u);
            // Stats: u32 tx frames, u16 tx errors, u32 rx frames, then
            // nine u16 counters.
            RefWire::Reader r(all[0].payload);
            const uint64_t tx_frames = r.get(32);
            EXPECT_GT(tx_frames, 5u); // five announcements at least
            EXPECT_EQ(r.get(16), 0u);
            EXPECT_EQ(r.get(32), 3u);
            for (int i = 0; i < 9; i++) {
                EXPECT_EQ(r.get(16), 0u) << i;
            }
            EXPECT_EQ(r.left(), 0u);
        });
        next_case();
    }
}

// A reply counts when both the node and the transfer id match the pending request. Two near misses
// go in first, so the callback's silence shows that they do not reach it; the right reply is then
// still accepted, so they did not end the wait either.
TEST_F(DroneCANTest, RemoteParameterReplyOnlyFromTheNodeAsked)
{
    on_board([&] {
        TestNode n;
        start(n);
        HK_DroneCANNodeIface &node = n;
        RemoteReplies replies;
        ASSERT_TRUE(node.request_param_int(42, "GPS_TYPE", &RemoteReplies::on_int, &replies));
        EXPECT_FALSE(node.request_param_int(42, "GPS_TYPE", &RemoteReplies::on_int, &replies));
        n.loop_once();
        n.get_canard_iface().processTx(false);
        // The request's transfer id, from its tail byte.
        int tid = -1;
        // The frames of one transfer end in the same transfer id, so it does not matter that the
        // last frame found wins.
        for (const auto &s : iface.sent) {
            if ((s.frame.id & 0x1FFFFFFFU) == RefWire::service_id(24, 11, true, 42, 10)) {
                tid = s.frame.data[s.frame.dlc - 1] & 0x1F;
            }
        }
        ASSERT_GE(tid, 0);
        const auto rsp = get_set_int_response("GPS_TYPE", 1);
        // From another node, and from node 42 with another transfer id.
        bus_transfer(iface, RefWire::service_id(24, 11, false, 10, 43), unsigned(tid), GET_SET_SIG,
                     rsp);
        bus_transfer(iface, RefWire::service_id(24, 11, false, 10, 42), unsigned(tid + 1) & 31U,
                     GET_SET_SIG, rsp);
        n.get_canard_iface().processRx();
        EXPECT_TRUE(replies.got.empty());
        // The awaited one; the reply asks for 17 to be set.
        replies.set_to = 17;
        bus_transfer(iface, RefWire::service_id(24, 11, false, 10, 42), unsigned(tid), GET_SET_SIG,
                     rsp);
        n.get_canard_iface().processRx();
        ASSERT_EQ(replies.got.size(), 1u);
        EXPECT_EQ(replies.got[0].first, "GPS_TYPE");
        EXPECT_EQ(replies.got[0].second, 1);
        iface.sent.clear();
        // The callback has just left the new value with the node; the set request goes out when
        // the loop runs next.
        n.loop_once();
        n.get_canard_iface().processTx(false);
        std::vector<RefWire::Frame> req;
        for (const auto &s : iface.sent) {
            const uint32_t id = s.frame.id & 0x1FFFFFFFU;
            if (id == RefWire::service_id(24, 11, true, 42, 10)) {
                req.push_back({id, std::vector<uint8_t>(s.frame.data, s.frame.data + s.frame.dlc)});
            }
        }
        std::vector<uint8_t> payload;
        ASSERT_TRUE(RefWire::payload_of(req, GET_SET_SIG, payload));
        // Request: u13 index, Value: 3-bit tag 1, int64 17, then the name.
        RefWire::Reader r(payload);
        EXPECT_EQ(r.get(13), 0u);
        EXPECT_EQ(r.get(3), 1u);
        EXPECT_EQ(r.get_signed(64), 17);
    });
}

TEST_F(DroneCANTest, MpptOutputRequestGoesToTheCharger)
{
    const struct {
        bool enable, disable;
        uint8_t byte; // void6, then bool enable (bit 1), bool disable (bit 0)
    } cases[] = {{true, false, 0x02}, {false, true, 0x01}, {true, true, 0x03}};
    for (const auto &c : cases) {
        on_board([&] {
            TestNode n;
            start(n);
            ASSERT_TRUE(n.send_output_enable(20, c.enable, c.disable));
            n.get_canard_iface().processTx(false);
            std::vector<uint8_t> payload;
            for (const auto &s : iface.sent) {
                // Keeping the low 24 bits takes out the flags and the priority, which is why
                // service_id() gets priority 0 for the comparison.
                const uint32_t id = s.frame.id & 0x00FFFFFFU; // any priority
                if (id == RefWire::service_id(0, 240, true, 20, 10)) {
                    // The request fits one frame, whose last byte is the tail byte and not
                    // payload.
                    payload.assign(s.frame.data, s.frame.data + s.frame.dlc - 1);
                }
            }
            ASSERT_EQ(payload.size(), 1u);
            EXPECT_EQ(payload[0], c.byte);
        });
        next_case();
    }
}

} // namespace
} // namespace can_test
