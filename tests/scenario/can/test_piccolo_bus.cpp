// The whole firmware in-process with the PiccoloCAN driver on the board's
// CAN bus and simulated Piccolo ESCs and servos: the text log's lines in
// order, the disable broadcast at its period while disarmed, the enables
// and group commands once armed, the telemetry the ESCs send reaching the
// store, the servo positions armed or not, and the pre-arm reasons of a
// silent or a hardware-inhibited ESC. What the firmware sent is read from
// the bus's trace as the wire carried it.
#include "filesystem/HK_Filesystem.hpp"
#include "sim/board/VirtualCanBus.hpp"
#include "sim/devices/can/CanActuators.hpp"
#include "sim/devices/can/PiccoloEscModel.hpp"
#include "sim/devices/can/PiccoloServoModel.hpp"
#include "can/HK_PiccoloCAN.hpp"
#include "tests/scenario/VehicleFixture.hpp"

#include <cerrno>
#include <fcntl.h>

namespace {

using Frame = sim::VirtualCanBus::Frame;

// One frame as the bus reported it, held by value so that it outlives the trace callback; from_fc
// is true when the sender was the bus's CONTROLLER, which is the firmware.
struct Traced {
    uint64_t t_us;
    bool from_fc;
    Frame f;
};

// Each test calls attach, then appends its parameters to defaults, sets each_loop and calls run;
// the checks afterwards read trace and the models. peers owns the models, while escs and servos
// point into it.
class PiccoloBus : public trakon_test::TrakonFixture {
protected:
    static constexpr const char *PICCOLO = "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 4\nCAN_LOGLEVEL 4\n";

    // Tests with several cases also call this by hand between them, so it has to leave the members
    // ready for another attach.
    void TearDown() override
    {
        trakon_test::TrakonFixture::TearDown();
        // The peers were built on *bus and *actuators, so they go before the bus does.
        peers.clear();
        // These point at models just deleted. Left in place, the next case's escs[1] would still
        // be the dead ESC of the case before, because attach appends.
        escs.clear();
        servos.clear();
        physics.reset();
        bus.reset();
    }
    // The bus, the frame's physics driven through the CAN actuators (with
    // physics) and the peers; each_loop starts the peers on the first loop.
    void attach(sim::Frame frame, bool with_physics, std::vector<uint8_t> esc_addresses,
                std::vector<uint8_t> servo_addresses)
    {
        trace.clear();
        // Cleared so that the first loop of the next run starts the new peers too.
        started = false;
        bus.reset(new sim::VirtualCanBus());
        bus->set_trace([this](uint64_t t, int sender, const char *, const Frame &f) {
            trace.push_back(Traced{t, sender == sim::VirtualCanBus::CONTROLLER, f});
        });
        // attach can run several times in one test, and the flag keeps the timers from being
        // attached twice.
        if (!timers_attached) {
            timers.attach();
            timers_attached = true;
        }
        // Replacing the actuators destroys the old ones, so physics built on them has to be gone
        // by now; TearDown resets it.
        actuators.reset(new sim::CanActuators(timers));
        // Tests append their own parameters after attach, so those lines follow the merged frame
        // defaults in the text.
        defaults = sim::merge_param_defaults(sim::frame_param_defaults(frame), defaults);
        if (with_physics) {
            sim::SimOptions opts;
            opts.frame = frame;
            physics.reset(new sim::SimVehicle(opts, *actuators));
        }
        const sim::CanPeerContext c{*bus, *actuators, nullptr, nullptr, 1, defaults, frame};
        for (uint8_t a : esc_addresses) {
            // The model keeps a typed pointer for its own calls, and peers takes ownership on the
            // next line. The index follows the address list, not the address: with {1, 3},
            // servos[1] is the servo at address 3.
            escs.push_back(new sim::PiccoloEscModel(c, a));
            peers.emplace_back(escs.back());
        }
        for (uint8_t a : servo_addresses) {
            servos.push_back(new sim::PiccoloServoModel(c, a));
            peers.emplace_back(servos.back());
        }
    }
    // Called at the top of every each_loop, it starts the peers at the bus time of the first loop;
    // later calls do nothing.
    void start_peers_once()
    {
        if (!started) {
            started = true;
            for (auto &p : peers) {
                p->start(sim::VirtualCanBus::now_us());
            }
        }
    }
    // Call it after attach, which creates the peer. from_s is in seconds, unlike the microseconds
    // run takes.
    void fault(sim::PiccoloPeer &peer, const char *kind, double from_s)
    {
        sim::CanPeerFault f;
        f.fault = kind;
        f.start_s = from_s;
        peer.add_fault(f);
    }
    static std::string hex(const Frame &f)
    {
        // The line is made with the dummy sender "x", and everything up to and including " x " is
        // cut off, so time and sender drop out and what is left reads like "072020FF ext 2 AA C3".
        std::string s = sim::VirtualCanBus::trace_line(0, "x", f);
        return s.substr(s.find(" x ") + 3);
    }
    // The firmware's frames to ESCs (device type 0x20) or servos (0x00).
    std::vector<Traced> sent_to(uint8_t type, uint64_t from_us = 0) const
    {
        std::vector<Traced> out;
        for (const Traced &t : trace) {
            // The device type is bits 8 to 15 of the id: 0x072020FF gives 0x20 and 0x070000FF
            // gives 0x00. A status A the firmware relays, such as 0x07802003, would also count as
            // type 0x20.
            if (t.from_fc && t.f.ext && ((t.f.id >> 8) & 0xFF) == type && t.t_us >= from_us) {
                out.push_back(t);
            }
        }
        return out;
    }
    // Reads through the firmware's own file system, so it is called from within each_loop. err
    // becomes 0 once the file opens, or the errno if it does not; callers start it at -1 to mean
    // not read yet, which limits them to one attempt.
    static std::string read_file(const char *name, int &err)
    {
        err = 0;
        const int fd = HK::FS().open(name, O_RDONLY);
        if (fd < 0) {
            err = errno;
            return "";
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

    // Members are destroyed in reverse order, so the peers go before the actuators and the bus
    // they were built on.
    std::unique_ptr<sim::VirtualCanBus> bus;
    std::unique_ptr<sim::CanActuators> actuators;
    std::vector<std::unique_ptr<sim::CanPeer>> peers;
    std::vector<sim::PiccoloEscModel *> escs;
    std::vector<sim::PiccoloServoModel *> servos;
    // Filled by the callback set in attach, in the order the bus reports the frames.
    std::vector<Traced> trace;
    bool started = false;
};

TEST_F(PiccoloBus, TextLogHoldsTheDriversLinesInOrder)
{
    attach(sim::Frame::OMNI, false, {1}, {});
    defaults += PICCOLO;
    std::string log;
    int err = -1;
    each_loop = [&](Trakon &) {
        start_peers_once();
        // Waits two seconds so that the driver's start-up is in the log before it is read.
        if (err < 0 && HK_HAL::millis() > 2000) {
            log = read_file("@SYS/can_log.txt", err);
        }
    };
    run(2500000);
    ASSERT_EQ(err, 0);
    const char *const lines[] = {
        "\nCANMGR INFO :CAN Interface 1 initialized well",
        "\nPiccoloCAN INFO :PiccoloCAN: constructed\n\r",
        "\nCANMGR INFO :Adding Interface 1 to Driver 1",
        "\nPiccoloCAN DEBUG :PiccoloCAN: starting init\n\r",
        "\nPiccoloCAN DEBUG :PiccoloCAN: init done\n\r",
    };
    // The search also guards the substr below, which would throw on npos.
    const size_t first = log.find(lines[0]);
    ASSERT_NE(first, std::string::npos) << log;
    // Before them only the interface's own lines.
    ASSERT_GT(first, 0u);
    // 17 is the length of the prefix compared, its leading newline included.
    EXPECT_EQ(log.compare(0, 17, "\nCANIface DEBUG :"), 0) << log;
    std::string rest = log.substr(first);
    std::string joined;
    for (const char *l : lines) {
        joined += l;
    }
    // Comparing one joined string demands that the five entries follow each other directly; a
    // foreign line between two of them fails the test, which separate searches would miss.
    EXPECT_EQ(rest.substr(0, joined.size()), joined);
}

TEST_F(PiccoloBus, DisarmedOnlyTheDisableGoesOutAtTheEscPeriod)
{
    struct Case {
        int rate_hz;
        uint64_t every_us;
        uint64_t run_us;
    };
    // The periods fit a rate held within 1 to 500 Hz plus 2 ms: 1000/50 + 2 = 22 ms, 1000/500 + 2
    // = 4 ms for the 1000 Hz case, and 1000/1 + 2 = 1002 ms for 0. The last case runs longer so
    // that at least three frames fit.
    const Case cases[] = {{50, 22000, 3000000}, {1000, 4000, 3000000}, {0, 1002000, 5500000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate_hz);
        attach(sim::Frame::OMNI, false, {1, 2, 3, 4}, {});
        defaults += PICCOLO;
        defaults += "CAN_D1_PC_ESC_RT " + std::to_string(c.rate_hz) + "\n";
        each_loop = [&](Trakon &) { start_peers_once(); };
        run(c.run_us);
        const auto sent = sent_to(0x20);
        ASSERT_GE(sent.size(), 3u);
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(hex(sent[i].f), "072020FF ext 2 AA C3");
            // The gap between the first two frames is left out; from the third frame on each gap
            // must be within 1 ms of the period.
            if (i > 1) {
                EXPECT_NEAR(double(sent[i].t_us - sent[i - 1].t_us), double(c.every_us), 1000.0)
                    << i;
            }
        }
        for (const sim::PiccoloEscModel *e : escs) {
            EXPECT_TRUE(e->software_inhibited());
        }
        // Gives the next case a fresh fixture; the framework's own TearDown then closes the last
        // SetUp.
        TearDown();
        SetUp();
    }
}

TEST_F(PiccoloBus, ArmedTheEscsAreEnabledThenCommandedAndReportTelemetry)
{
    attach(sim::Frame::OMNI, true, {1, 2, 3, 4}, {});
    defaults += PICCOLO;
    // ESC 3 refuses its enable: it gets one every period.
    fault(*escs[2], "noenable", 0.0);
    bool armed = false;
    uint64_t armed_at_us = 0;
    struct Telem {
        float rpm[4], volts[4], amps[4], model_rpm[4], model_volts[4], model_amps[4];
        bool ok;
    } telem{};
    bool telem_taken = false;
    double speed = 0.0;
    each_loop = [&](Trakon &t) {
        start_peers_once();
        const uint32_t now = HK_HAL::millis();
        // Tries again on each loop until arming succeeds, so armed_at_us ends up as the time of
        // the successful attempt.
        if (!armed && now >= 4000) {
            armed = t.arming.arm(HK_Arming::Method::MAVLINK);
            armed_at_us = HK_HAL::micros64();
        }
        // The store and the models are read in the same loop, two seconds after the throttle goes
        // up, so that both describe nearly the same moment.
        if (now >= 7000 && !telem_taken) {
            telem_taken = true;
            speed = truth_speed();
            telem.ok = true;
            for (uint8_t i = 0; i < 4; i++) {
                // The getter stands left of && so that it still runs, and fills its value, after
                // an earlier one has failed.
                telem.ok = t.outputs.esc_telem.get_raw_rpm(i, telem.rpm[i]) && telem.ok;
                telem.ok = t.outputs.esc_telem.get_voltage(i, telem.volts[i]) && telem.ok;
                telem.ok = t.outputs.esc_telem.get_current(i, telem.amps[i]) && telem.ok;
                telem.model_rpm[i] = escs[i]->rpm();
                telem.model_volts[i] = escs[i]->voltage_v();
                telem.model_amps[i] = escs[i]->current_a();
            }
        }
        if (now >= 5000) {
            sticks.us[2] = 1800; // throttle up
        }
    };
    run(7500000);
    ASSERT_TRUE(armed);
    // Before arming: only the disable. After: enables to each ESC until it
    // reports enabled, then group commands; ESC 3 keeps getting enables.
    for (const Traced &t : sent_to(0x20)) {
        if (t.t_us < armed_at_us) {
            EXPECT_EQ(hex(t.f), "072020FF ext 2 AA C3");
        }
    }
    // The 100 ms leave time for the change from disable to enables. After that a disable, or an
    // enable for ESC 1, 2 or 4, counts in others and fails the test.
    const auto after = sent_to(0x20, armed_at_us + 100000);
    ASSERT_FALSE(after.empty());
    size_t enables3 = 0, groups = 0, others = 0;
    for (const Traced &t : after) {
        if (t.f.id == 0x07212003) {
            enables3++;
        } else if (t.f.id == 0x070020FF) {
            groups++;
            // ESC 3's slot stays empty.
            EXPECT_EQ(t.f.data[4], 0x7F);
            EXPECT_EQ(t.f.data[5], 0xFF);
        } else {
            others++;
        }
    }
    EXPECT_EQ(others, 0u);
    EXPECT_GT(groups, 100u);
    // One enable every 22 ms period (a group only when new pulses came).
    const double periods = double(after.back().t_us - after.front().t_us) / 22000.0 + 1.0;
    EXPECT_NEAR(double(enables3), periods, 1.5) << "one enable a period";
    EXPECT_LE(groups, enables3);
    EXPECT_FALSE(escs[0]->software_inhibited());
    EXPECT_TRUE(escs[2]->software_inhibited());
    // The store holds what the models sent, in the packets' 0.1 steps.
    ASSERT_TRUE(telem.ok);
    for (uint8_t i = 0; i < 4; i++) {
        SCOPED_TRACE(int(i));
        // The stored value is from the last packet, while the model has moved on since, hence 2 %
        // plus 20 RPM: 80 RPM at 3000.
        EXPECT_NEAR(telem.rpm[i], telem.model_rpm[i], 0.02f * telem.model_rpm[i] + 20.0f);
        EXPECT_NEAR(telem.volts[i], telem.model_volts[i], 0.15f);
        EXPECT_NEAR(telem.amps[i], telem.model_amps[i], 0.15f);
    }
    EXPECT_GT(telem.model_rpm[0], 1000.0f) << "ESC 1 runs";
    EXPECT_FLOAT_EQ(telem.model_rpm[2], 0.0f) << "ESC 3 never enabled";
    // The ESCs' outputs drive the omni frame's wheels.
    EXPECT_GT(speed, 0.3);
}

TEST_F(PiccoloBus, PreArmNamesASilentOrHardwareInhibitedEsc)
{
    struct Case {
        const char *fault;
        const char *text;
    };
    const Case cases[] = {
        {"silent", "PreArm: PiccoloCAN: ESC 2 not detected"},
        {"hwinhibit", "PreArm: PiccoloCAN: ESC 2 is hardware inhibited"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        attach(sim::Frame::OMNI, false, {1, 2, 3, 4}, {});
        defaults += PICCOLO;
        // escs[1] is the ESC at address 2, the one the expected texts name.
        fault(*escs[1], c.fault, 3.0);
        // The pre-arm pass every 10 ms from 3 s, reporting.
        uint32_t next_try = 3000;
        each_loop = [&](Trakon &t) {
            start_peers_once();
            const uint32_t now = HK_HAL::millis();
            if (now >= next_try) {
                next_try = now + 10;
                (void)t.arming.pre_arm_checks(true);
            }
        };
        // Has to outlast the fault at 3 s plus the 2.1 s allowed for noticing silence.
        run(6000000);
        const trakon_test::Text *t = find_text(c.text);
        ASSERT_NE(t, nullptr);
        // The last packet of ESC 2 before the fault.
        uint64_t last_us = 0;
        for (const Traced &tr : trace) {
            // The low byte of the id is the sender's address. The loop keeps overwriting last_us,
            // so the latest match before the fault remains.
            if (!tr.from_fc && (tr.f.id & 0xFF) == 2 && tr.t_us < 3000000) {
                last_us = tr.t_us;
            }
        }
        const double gap_s = double(t->time_ms) * 1e-3 - double(last_us) * 1e-6;
        if (std::string(c.fault) == "silent") {
            // Silence counts from the last packet, not from the fault: a last packet at 2.98 s and
            // a text at 5.00 s give 2.02 s.
            EXPECT_GE(gap_s, 2.0);
            EXPECT_LE(gap_s, 2.1);
        } else {
            // The next status A carries the hardware-inhibit bit.
            EXPECT_LE(gap_s, 0.1);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(PiccoloBus, RoverServosGetTheirOutputsArmedOrNot)
{
    attach(sim::Frame::ROVER, true, {}, {1, 3});
    defaults += PICCOLO;
    bool armed = false;
    uint64_t armed_at_us = 0;
    double speed = 0.0;
    each_loop = [&](Trakon &t) {
        start_peers_once();
        const uint32_t now = HK_HAL::millis();
        if (!armed && now >= 4000) {
            armed = t.arming.arm(HK_Arming::Method::MAVLINK);
            armed_at_us = HK_HAL::micros64();
        }
        if (now >= 5000) {
            sticks.us[2] = 1700;
        }
        // A speed of zero doubles as the mark for not yet taken, so the first nonzero reading from
        // 8 s on is kept.
        if (now >= 8000 && speed == 0.0) {
            speed = truth_speed();
        }
    };
    run(8200000);
    ASSERT_TRUE(armed);
    // The first second is skipped to leave out start-up.
    const auto sent = sent_to(0x00, 1000000);
    size_t before = 0, after = 0;
    for (const Traced &t : sent) {
        if (t.f.id == 0x070000FF) {
            ASSERT_EQ(t.f.dlc, 8);
            // Outputs 2 and 4 have no servo, so their slots, bytes 2-3 and 6-7, hold 0x7FFF;
            // outputs 1 and 3 use bytes 0-1 and 4-5.
            EXPECT_EQ(t.f.data[2], 0x7F);
            EXPECT_EQ(t.f.data[3], 0xFF);
            EXPECT_EQ(t.f.data[6], 0x7F);
            EXPECT_EQ(t.f.data[7], 0xFF);
            (t.t_us < armed_at_us ? before : after)++;
        } else {
            // Only the enables of servos 1 and 3, before they report enabled.
            EXPECT_TRUE(t.f.id == 0x07210001 || t.f.id == 0x07210003) << std::hex << t.f.id;
        }
    }
    EXPECT_GT(before, 50u);
    EXPECT_GT(after, 50u);
    EXPECT_TRUE(servos[0]->enabled());
    EXPECT_TRUE(servos[1]->enabled());
    // servos[1] is the servo at address 3.
    EXPECT_GT(servos[1]->command_us(), 1550) << "the throttle servo";
    EXPECT_GT(speed, 0.5) << "the rover drives";
}

TEST_F(PiccoloBus, InjectedFramesReachTheBusAndTheDriverOnlyWhileDisarmed)
{
    // ESC 3 is absent; a ground station injects its status A.
    attach(sim::Frame::OMNI, false, {1, 2, 4}, {});
    defaults += PICCOLO;
    defaults += "ARMING_CHECK 0\n";
    // Multi-byte fields are big-endian; the last two bytes, 0x03E8, are an RPM of 1000.
    const uint8_t status_a3[8] = {0x82, 0, 0, 0, 0x05, 0xDC, 0x03, 0xE8};
    // Wraps a frame in a MAVLink CAN_FRAME from system 255, component 190, and hands it to the CAN
    // manager as if it had come over a link. The bus field counts from 0.
    auto inject = [&](Trakon &t, uint32_t id, const uint8_t *data, uint8_t len) {
        mavlink_message_t msg{};
        mavlink_msg_can_frame_pack(255, 190, &msg, 1, 1, 0, len, id, data);
        t.can_mgr.handle_can_frame(msg);
    };
    // The start values are the failing ones, so a step that does not run cannot pass for a good
    // result.
    bool present_before_forwarding = true, present_after = false, armed = false;
    uint64_t armed_at_us = 0;
    std::string log;
    int err = -1;
    each_loop = [&](Trakon &t) {
        start_peers_once();
        const uint32_t now = HK_HAL::millis();
        HK_PiccoloCAN *pc = HK_PiccoloCAN::get_pcan(0);
        // Until the driver exists there is nothing to ask, and the rest of the loop is skipped.
        if (pc == nullptr) {
            return;
        }
        if (now >= 3000 && now < 3020) {
            // Bit 31 flags an extended 29-bit id; the trace shows the id without it. The 20 ms
            // window injects on each loop inside it.
            inject(t, 0x07802003U | (1U << 31), status_a3, 8);
        }
        if (now >= 3100 && now < 3120) {
            // Indexes count from 0, so 2 is ESC 3. The status injected at 3.0 s has been sent by
            // now, and the next follows at 3.2 s, after forwarding is on.
            present_before_forwarding = pc->is_esc_present(2);
            mavlink_command_int_t cmd{};
            // Here buses count from 1, as 0 would switch forwarding off.
            cmd.param1 = 1.0f;
            mavlink_message_t from{};
            from.sysid = 255;
            from.compid = 190;
            (void)t.can_mgr.handle_can_forward(MAVLINK_COMM_0, cmd, from);
        }
        if (now >= 3200 && now < 3220) {
            inject(t, 0x07802003U | (1U << 31), status_a3, 8);
        }
        // Latches the first time ESC 3 is seen, so its later silence does not undo the result.
        if (now >= 3300 && !present_after) {
            present_after = pc->is_esc_present(2);
        }
        if (!armed && now >= 6000) {
            armed = t.arming.arm(HK_Arming::Method::MAVLINK, false);
            armed_at_us = HK_HAL::micros64();
        }
        if (armed && now >= 6500 && now < 6520) {
            // A DroneCAN-shaped NodeStatus of node 125, which no one
            // else on this bus sends.
            const uint8_t status[8] = {1, 0, 0, 0, 0, 0, 0, 0};
            // The low seven bits, 0x7D, are node 125, and bits 8 to 23, 0x0155, are message type
            // 341, NodeStatus.
            inject(t, 0x1401557DU | (1U << 31), status, 7);
        }
        if (err < 0 && now >= 7000) {
            log = read_file("@SYS/can_log.txt", err);
        }
    };
    run(7200000);
    ASSERT_TRUE(armed);
    // Disarmed: the injected status A went out on the bus each time, and
    // made ESC 3 present to the driver only once forwarding was on.
    size_t on_bus = 0;
    // Only frames the controller sent count here, which keeps the simulated ESCs' own status
    // packets out.
    for (const Traced &t : trace) {
        if (t.from_fc && t.f.id == 0x07802003) {
            on_bus++;
            EXPECT_LT(t.t_us, armed_at_us);
        }
        // Armed: nothing injected reaches the bus.
        if (t.from_fc && t.f.id == 0x1401557D) {
            ADD_FAILURE() << "an injected frame went out while armed at " << t.t_us;
        }
    }
    EXPECT_GE(on_bus, 2u);
    EXPECT_FALSE(present_before_forwarding);
    EXPECT_TRUE(present_after);
    ASSERT_EQ(err, 0);
    // The log prints the id with the extended flag still set: 0x1401557D with bit 31 is
    // 0x9401557d.
    EXPECT_NE(log.find("\nCANMGR WARN :Refused frame 0x9401557d from GCS"), std::string::npos)
        << log;
}

} // namespace
