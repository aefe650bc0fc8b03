// The ESC output set-up and serial telemetry: the 10-byte packet against an
// independent encoder, and on the simulated board's pins the DShot frames'
// telemetry bit going round the ESCs while their answers, fed to a scripted
// telemetry port, land in the ESC telemetry store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "hal/Empty/Empty_UARTDriver.hpp"
#include "io/esc_telem/HK_ESC_Telem.hpp"
#include "io/srv/HK_ESCTelemPacket.hpp"
#include "io/srv/SRV_Channels.hpp"
#include "sim/devices/esc/EscTelemetryModel.hpp"
#include "tests/board_port/OutputFixture.hpp"

namespace {

using F = SRV_Channel::Aux_servo_function_t;

// CRC-8 with polynomial x^8 + x^2 + x + 1 as long division of the message
// (followed by eight zero bits) by the 9-bit polynomial 0x107.
uint8_t reference_crc8(const std::vector<uint8_t> &msg)
{
    // The running remainder. Message bits enter from the right, highest bit first, and whenever
    // bit 8 becomes set the polynomial is subtracted by XOR, which keeps the value below 0x100
    // after each step.
    uint32_t rem = 0;
    for (uint8_t byte : msg) {
        for (int bit = 7; bit >= 0; bit--) {
            rem = (rem << 1) | ((byte >> bit) & 1U);
            if (rem & 0x100U) {
                rem ^= 0x107U;
            }
        }
    }
    // The eight zero bits push the last message byte through the division; without them the
    // remainder would not be the CRC.
    for (int i = 0; i < 8; i++) {
        rem <<= 1;
        if (rem & 0x100U) {
            rem ^= 0x107U;
        }
    }
    return uint8_t(rem);
}

// A packet as an ESC sends it.
std::vector<uint8_t> packet(uint8_t temp_c, uint16_t centivolts, uint16_t centiamps, uint16_t mah,
                            uint16_t erpm_100)
{
    // Two-byte fields go high byte first: 1620 centivolts is 0x0654, sent as 0x06, 0x54. No byte
    // names the sending ESC, so a receiver must know which one it asked.
    std::vector<uint8_t> p = {temp_c,
                              uint8_t(centivolts >> 8),
                              uint8_t(centivolts),
                              uint8_t(centiamps >> 8),
                              uint8_t(centiamps),
                              uint8_t(mah >> 8),
                              uint8_t(mah),
                              uint8_t(erpm_100 >> 8),
                              uint8_t(erpm_100)};
    // The CRC covers the nine bytes before it and becomes the tenth.
    p.push_back(reference_crc8(p));
    return p;
}

TEST(ESCTelemPacket, CrcMatchesTheStandardCheckValue)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(HK_ESCTelemPacket::crc8(check, sizeof(check)), 0xF4); // CRC-8/SMBUS check value
    // The reference is held to the same published value, because packet() builds its CRC from it
    // and the decoder tests below depend on that.
    EXPECT_EQ(reference_crc8(std::vector<uint8_t>(check, check + 9)), 0xF4);
}

TEST(ESCTelemPacket, FieldsAndRpm)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t poles;
        HK_ESCTelemPacket::Result result;
        uint16_t rpm;
        const char *what;
    };
    std::vector<uint8_t> bad_crc = packet(40, 1620, 1250, 300, 1000);
    // Byte 9 is the CRC itself, so the nine data bytes stay valid and only the check can reject
    // the packet.
    bad_crc[9] ^= 0x01;
    std::vector<uint8_t> eleven = packet(40, 1620, 1250, 300, 1000);
    eleven.push_back(0);
    std::vector<uint8_t> nine = packet(40, 1620, 1250, 300, 1000);
    nine.pop_back();
    // RPM is the raw field times 100, divided by the pole pairs and truncated: 1000 x 100 / 7 =
    // 14285.7 gives 14285. With 2 poles, 700 gives 70 000, which is past 16 bits and must stop at
    // 65535, while 655 gives 65 500 and still fits.
    const Case cases[] = {
        {packet(40, 1620, 1250, 300, 1000), 14, HK_ESCTelemPacket::Result::OK, 14285,
         "100 000 eRPM at 14 poles: 7 pole pairs"},
        {packet(40, 1620, 1250, 300, 700), 2, HK_ESCTelemPacket::Result::OK, 65535,
         "70 000 rpm on a 2-pole motor saturates instead of wrapping to 4464"},
        {packet(40, 1620, 1250, 300, 655), 2, HK_ESCTelemPacket::Result::OK, 65500,
         "just below the limit"},
        {packet(0, 0, 0, 0, 0xFFFF), 0, HK_ESCTelemPacket::Result::OK, 0, "no poles: no RPM"},
        {bad_crc, 14, HK_ESCTelemPacket::Result::BAD_CRC, 0, "one bit off in the CRC"},
        {eleven, 14, HK_ESCTelemPacket::Result::BAD_LENGTH, 0, "an extra byte"},
        {nine, 14, HK_ESCTelemPacket::Result::BAD_LENGTH, 0, "a byte short"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HK_ESCTelemPacket::Reading r;
        // A marker that no case produces, so a decode that fails but still writes the RPM is
        // noticed.
        r.rpm = 12345;
        ASSERT_EQ(HK_ESCTelemPacket::decode(c.bytes.data(), c.bytes.size(), c.poles, r), c.result);
        if (c.result != HK_ESCTelemPacket::Result::OK) {
            EXPECT_EQ(r.rpm, 12345) << "the reading is left alone";
            continue;
        }
        EXPECT_EQ(r.rpm, c.rpm);
    }
    HK_ESCTelemPacket::Reading r;
    // High values in each field catch sign and width mistakes: 0xFE must read as 254 °C, not -2,
    // and 0xFFFF centivolts as 655.35 V. The raw eRPM field is kept as sent, neither scaled nor
    // divided by poles.
    const std::vector<uint8_t> p = packet(0xFE, 0xFFFF, 2001, 65535, 12);
    ASSERT_EQ(HK_ESCTelemPacket::decode(p.data(), p.size(), 14, r), HK_ESCTelemPacket::Result::OK);
    EXPECT_EQ(r.temperature_degc, 254);
    EXPECT_FLOAT_EQ(r.voltage_v, 655.35f);
    EXPECT_FLOAT_EQ(r.current_a, 20.01f);
    EXPECT_FLOAT_EQ(r.consumption_mah, 65535.0f);
    EXPECT_EQ(r.raw_erpm_100, 12);
}

// A telemetry port whose input the test scripts.
class ScriptedPort : public Empty::UARTDriver {
public:
    std::deque<uint8_t> rx;
    // Zero until the code under test opens the port. It doubles as the initialized flag and lets a
    // test see when the opening happened.
    uint32_t baud = 0;
    bool is_initialized() override { return baud != 0; }

protected:
    void _begin(uint32_t b, uint16_t, uint16_t) override { baud = b; }
    ssize_t _read(uint8_t *buf, uint16_t n) override
    {
        // Hands over at most what is waiting; an empty queue gives 0 at once and never blocks.
        uint16_t i = 0;
        for (; i < n && !rx.empty(); i++) {
            buf[i] = rx.front();
            rx.pop_front();
        }
        return i;
    }
    uint32_t _available() override { return uint32_t(rx.size()); }
    bool _discard_input() override
    {
        rx.clear();
        return true;
    }
};

// run() builds a new store and a new set of channels each time, so counters start afresh, while
// the board, the port and configure belong to the fixture and carry over from one run() to the
// next within a test.
class BLHeliFixture : public ::testing::Test {
protected:
    OutputFixture board;
    ScriptedPort port;
    // Runs before the outputs' init (parameters, hooks).
    std::function<void(SRV_Channels &)> configure = [](SRV_Channels &) {};

    // Holds references to locals of run(), so it must not be kept after the body returns.
    struct Rig {
        SRV_Channels &srv;
        HK_ESC_Telem &store;
    };

    // Skid steering on outputs 1 and 3 in DShot600, as the mixer sets it
    // up, with telemetry on the scripted port.
    void run(const std::function<void(Rig &)> &body)
    {
        ASSERT_TRUE(board.run({true, false, 30000000}, [&] {
            HK_ESC_Telem store;
            SRV_Channels srv;
            srv.set_rcout(board.rcout.get());
            board.rcout->force_safety_off();
            srv.channel(0).params().function = F::k_throttleLeft;
            srv.channel(2).params().function = F::k_throttleRight;
            srv.enable_aux_servos();
            // Bits 0 and 2, the same two channels that were given throttle functions above.
            board.rcout->set_output_mode(0x5, HK_HAL::RCOutput::MODE_PWM_DSHOT600);
            srv.blheli().set_motors_digital(true);
            srv.blheli().set_telemetry_port(&port);
            // The hook comes after the default set-up, so it can override it, and before init(),
            // so that init() sees what it changed.
            configure(srv);
            srv.init(0, HK_HAL::RCOutput::MODE_PWM_NONE, 400);
            Rig rig{srv, store};
            body(rig);
        }));
    }
    // One output cycle at 400 Hz, both throttles at demand (+-1000).
    static void cycle(SRV_Channels &srv, float demand = 0.0f)
    {
        // The order matters: demands first, then calc_pwm() turns them into pulse widths, and the
        // writes between cork() and push() go out together. The telemetry port is serviced in the
        // cycle too, so tests advance it by calling this.
        SRV_Channels::set_output_scaled(F::k_throttleLeft, demand);
        SRV_Channels::set_output_scaled(F::k_throttleRight, demand);
        srv.calc_pwm();
        srv.cork();
        srv.output_ch_all();
        srv.push();
        // Board time has to pass between cycles, as the request rate and the packet timeout are
        // measured against it.
        OutputFixture::sleep_us(2500);
    }
    void feed(const std::vector<uint8_t> &bytes)
    {
        // The bytes are waiting as soon as this returns, so the next cycle can read the whole
        // answer.
        port.rx.insert(port.rx.end(), bytes.begin(), bytes.end());
    }
};

TEST_F(BLHeliFixture, TheThrottlesBecomeTheMotorMap)
{
    run([&](Rig &r) {
        EXPECT_EQ(r.srv.blheli().num_motors(), 2u);
        EXPECT_EQ(r.srv.blheli().motor_channel(0), 0u);
        // Motors are numbered without gaps but channels are not: motor 1 sits on channel 2, since
        // channel 1 has no throttle.
        EXPECT_EQ(r.srv.blheli().motor_channel(1), 2u);
        EXPECT_EQ(r.srv.get_digital_mask(), 0x5u);
        EXPECT_EQ(port.baud, 0u) << "opened at the first push";
        cycle(r.srv);
        EXPECT_EQ(port.baud, HK_BLHeli::TELEM_BAUD);
    });
}

TEST_F(BLHeliFixture, RequestsGoRoundTheEscsAtTheTelemetryRate)
{
    run([&](Rig &r) {
        // 10 requests per second per ESC, two ESCs: one every 50 ms.
        for (int i = 0; i < 400; i++) { // 1 s
            cycle(r.srv);
        }
        for (uint8_t out : {0, 2}) {
            SCOPED_TRACE(int(out));
            // Twenty requests in the second, shared by two ESCs, make ten each; one either way
            // allows for where the first and last request fall.
            EXPECT_GE(board.escs.telemetry_requests(out), 9u);
            EXPECT_LE(board.escs.telemetry_requests(out), 11u);
        }
        EXPECT_EQ(board.escs.telemetry_requests(1), 0u) << "not an ESC";
    });
}

TEST_F(BLHeliFixture, AnswersLandInTheStoreUnderTheAskedEscsChannel)
{
    run([&](Rig &r) {
        // The order is essential: the answer is credited to the ESC asked last, so bytes fed
        // before a request would have no owner.
        cycle(r.srv); // asks ESC 0 (output 1)
        feed(packet(41, 1622, 1234, 77, 1000));
        cycle(r.srv); // reads it
        float rpm = 0.0f, volts = 0.0f, amps = 0.0f, mah = 0.0f;
        int16_t temp = 0;
        ASSERT_TRUE(r.store.get_raw_rpm(0, rpm));
        EXPECT_FLOAT_EQ(rpm, 14285.0f);
        ASSERT_TRUE(r.store.get_voltage(0, volts));
        EXPECT_NEAR(volts, 16.22f, 0.01f);
        ASSERT_TRUE(r.store.get_current(0, amps));
        EXPECT_NEAR(amps, 12.34f, 0.01f);
        ASSERT_TRUE(r.store.get_consumption_mah(0, mah));
        EXPECT_FLOAT_EQ(mah, 77.0f);
        ASSERT_TRUE(r.store.get_temperature(0, temp));
        // The packet carries whole degrees and the store keeps hundredths: 41 becomes 4100.
        EXPECT_EQ(temp, 4100);
        // The store is indexed by output channel, so the second ESC is 2 here, not 1.
        EXPECT_FALSE(r.store.get_raw_rpm(2, rpm)) << "output 3 was not asked";
        EXPECT_EQ(r.srv.blheli().bad_crc_count(), 0u);
    });
}

TEST_F(BLHeliFixture, BadInputIsDropped)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t bad_crc, dropped;
        const char *what;
    };
    std::vector<uint8_t> bad = packet(41, 1622, 1234, 77, 1000);
    // Byte 3 is the high byte of the current; the CRC is left as it was and no longer matches.
    bad[3] ^= 0x40;
    std::vector<uint8_t> extra = packet(41, 1622, 1234, 77, 1000);
    extra.push_back(0x00);
    std::vector<uint8_t> partial = packet(41, 1622, 1234, 77, 1000);
    partial.resize(6);
    const Case cases[] = {
        {bad, 1, 0, "bad CRC"},
        {extra, 0, 1, "11 bytes"},
        {partial, 0, 1, "6 bytes left waiting beyond 999 µs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The port outlives each run(), so bytes left by one case would otherwise be read in the
        // next.
        port.rx.clear();
        run([&](Rig &r) {
            cycle(r.srv);
            feed(c.bytes);
            cycle(r.srv);
            // The second cycle is for the short packet: its missing bytes may still arrive at
            // first, and only after another 2500 µs has it waited beyond the limit.
            cycle(r.srv);
            float rpm = 0.0f;
            EXPECT_FALSE(r.store.get_raw_rpm(0, rpm));
            // The two counters are kept apart: a packet of full length with a wrong CRC counts
            // only as bad CRC, one of the wrong length only as dropped.
            EXPECT_EQ(r.srv.blheli().bad_crc_count(), c.bad_crc);
            EXPECT_EQ(r.srv.blheli().dropped_count(), c.dropped);
            EXPECT_TRUE(port.rx.empty());
        });
    }
}

// The simulated ESCs answer on the telemetry wire; what reaches the store
// matches each ESC's own motor within the packet's resolution.
TEST_F(BLHeliFixture, SimulatedEscsFillTheStore)
{
    sim::EscTelemetryModel::Config cfg;
    cfg.noise_a = 0.0; // steady values to compare with
    // Replies go straight into the port's input queue, which joins the simulated wire to the code
    // under test with no scripted bytes. The model is a local that the board refers to, so it has
    // to stay in scope for the whole run.
    sim::EscTelemetryModel escs(
        [this](const uint8_t *d, size_t n) { port.rx.insert(port.rx.end(), d, d + n); }, cfg);
    board.add_observer(&escs);
    board.services.armed = true; // a disarmed board sends DShot 0
    run([&](Rig &r) {
        for (int i = 0; i < 800; i++) { // 2 s at half throttle
            cycle(r.srv, 500.0f);
        }
        for (uint8_t out : {0, 2}) {
            SCOPED_TRACE(int(out));
            // Two seconds at one request every 50 ms is 40, or 20 for each ESC; 15 leaves room for
            // the start.
            EXPECT_GE(escs.replies(out), 15u);
            EXPECT_GT(escs.rpm(out), 1000.0) << "the motor turns";
            float rpm = 0.0f, volts = 0.0f, amps = 0.0f;
            int16_t temp = 0;
            ASSERT_TRUE(r.store.get_raw_rpm(out, rpm));
            // One raw step is 100 eRPM: 100 x 2 / 14 poles, about 14 rpm.
            EXPECT_NEAR(rpm, escs.rpm(out), 200.0 / 14.0);
            ASSERT_TRUE(r.store.get_voltage(out, volts));
            EXPECT_NEAR(volts, escs.voltage_v(), 0.01);
            ASSERT_TRUE(r.store.get_current(out, amps));
            EXPECT_NEAR(amps, escs.current_a(out), 0.01);
            ASSERT_TRUE(r.store.get_temperature(out, temp));
            // Rounded to a whole degree before scaling, as the packet does: 41.6 °C is sent as 42
            // and stored as 4200.
            EXPECT_EQ(temp, int16_t(std::lround(escs.temperature_c(out)) * 100));
        }
        EXPECT_EQ(r.srv.blheli().bad_crc_count(), 0u);
        EXPECT_EQ(r.srv.blheli().dropped_count(), 0u);

        // Faults on the wire: each dropped, the next good packet taken.
        struct Fault {
            std::function<void()> inject;
            // The counts run on through the table, since all rows share one run(): the third and
            // fourth expect 1 and 1 because they add nothing. Reordering rows means recomputing
            // these numbers.
            uint32_t bad_crc, dropped; // counts after it
            const char *what;
        };
        const Fault faults[] = {
            {[&] { escs.inject_bad_crc(1); }, 1, 0, "bad CRC"},
            {[&] { escs.inject_extra_byte(1); }, 1, 1, "an extra byte"},
            {[&] { escs.inject_missing_reply(3); }, 1, 1, "missing replies: nothing to drop"},
            {[&] { escs.inject_late_reply(1, 30000); }, 1, 1, "a late reply: read when it comes"},
        };
        for (const Fault &f : faults) {
            SCOPED_TRACE(f.what);
            // Summed over both ESCs, because the fault falls on whichever is asked next. Of the
            // five requests that follow, even three missing replies leave some to raise the sum.
            const uint32_t replies = escs.replies(0) + escs.replies(2);
            f.inject();
            for (int i = 0; i < 100; i++) { // 250 ms: five requests
                cycle(r.srv, 500.0f);
            }
            EXPECT_GT(escs.replies(0) + escs.replies(2), replies);
            EXPECT_EQ(r.srv.blheli().bad_crc_count(), f.bad_crc);
            EXPECT_EQ(r.srv.blheli().dropped_count(), f.dropped);
        }
        float rpm = 0.0f;
        EXPECT_TRUE(r.store.get_raw_rpm(0, rpm)) << "good packets still come";
    });
}

} // namespace

namespace {

// A configurator's port: what reaches the host, through the write lock.
class ConfiguratorPort : public Empty::UARTDriver {
public:
    std::vector<uint8_t> tx;

protected:
    size_t _write(const uint8_t *b, size_t n) override
    {
        tx.insert(tx.end(), b, b + n);
        return n;
    }
};

// File-level state, because the installer is bound to a plain function that has no object to keep
// it in. -1 means that no port was installed.
int installed_on = -1;
bool accept_install = true;
bool install(uint8_t port, HK_HAL::UARTDriver *, HK_BLHeli::ByteHandler, HK_BLHeli::FrameSeen)
{
    installed_on = accept_install ? port : -1;
    return accept_install;
}

std::vector<uint8_t> msp_request(uint8_t cmd, const std::vector<uint8_t> &payload)
{
    // The request is a three-byte header, payload size, command and payload, closed by an XOR over
    // everything after the header. Command 2 with no payload ends in 0 ^ 2 = 2.
    std::vector<uint8_t> f = {'$', 'M', '<', uint8_t(payload.size()), cmd};
    uint8_t x = uint8_t(payload.size()) ^ cmd;
    for (uint8_t b : payload) {
        f.push_back(b);
        x ^= b;
    }
    f.push_back(x);
    return f;
}

} // namespace

TEST_F(BLHeliFixture, ThePassthroughIsServedOnItsPortAndGivesItBack)
{
    ConfiguratorPort cfg, other;
    for (bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "installed" : "the link refused the port");
        // Set before run(), since the installer may be called while the outputs are being set up.
        accept_install = accepted;
        cfg.tx.clear();
        // Assigned anew on each pass and used by the next run(); it refers to cfg, which therefore
        // has to outlive that run.
        configure = [&](SRV_Channels &srv) {
            srv.blheli().params().channel_auto = 1;
            srv.blheli().params().control_port = 2;
            srv.blheli().set_passthrough_port(&cfg);
            srv.blheli().set_installer(HK_BLHeli::Installer::bind_function<install>());
        };
        run([&](Rig &r) {
            HK_BLHeli &blh = r.srv.blheli();
            auto feed_all = [&](const std::vector<uint8_t> &b, HK_HAL::UARTDriver *u) {
                bool taken = false;
                for (uint8_t x : b) {
                    // The handler must stand on the left of the ||: the other way round, the first
                    // byte taken would end the calls and the rest of the request would never be
                    // fed.
                    taken = blh.protocol_handler(x, u) || taken;
                }
                return taken;
            };
            if (!accepted) {
                EXPECT_FALSE(feed_all(msp_request(2, {}), &cfg));
                EXPECT_TRUE(cfg.tx.empty());
                return;
            }
            EXPECT_EQ(installed_on, 2);
            // Tried before the right port has started a session, so the refusal is due to the port
            // alone. The same bytes are taken on cfg in the next step.
            EXPECT_FALSE(feed_all(msp_request(2, {}), &other)) << "another port stays MAVLink";
            ASSERT_TRUE(feed_all(msp_request(2, {}), &cfg));
            // The reply has the request's layout with '>' as its direction byte: four payload
            // bytes, command 2, and the checksum 4 ^ 2 ^ 0x48 ^ 0x4C ^ 0x56 ^ 0x4B = 0x1F.
            EXPECT_EQ(cfg.tx, std::vector<uint8_t>(
                                  {0x24, 0x4D, 0x3E, 0x04, 0x02, 0x48, 0x4C, 0x56, 0x4B, 0x1F}));
            const uint8_t mav[] = {0xFD};
            EXPECT_EQ(cfg.write(mav, 1), 0u) << "other writers are locked out";
            EXPECT_TRUE(blh.passthrough_active());

            // Motor 1 (output 1) at 1200 us on the board, the mixer held off.
            const uint32_t disabled_before = r.srv.get_disabled_mask();
            // Motor values go low byte first: 0xB0, 0x04 is 0x04B0 = 1200.
            ASSERT_TRUE(feed_all(msp_request(214, {0xB0, 0x04}), &cfg));
            EXPECT_EQ(board.rcout->read(0), 1200);
            EXPECT_EQ(r.srv.get_disabled_mask(), 0xFFFFu);
            // The 1 Hz output refresh leaves the held motors driven: their
            // frames keep coming (a disabled output sends none).
            r.srv.enable_aux_servos();
            // Counted after the refresh, so only frames sent later can raise it; one stopped by
            // the refresh would leave it unchanged.
            const uint32_t frames_held = board.escs.frames(0);
            board.loop_for(20, 2500);
            EXPECT_GT(board.escs.frames(0), frames_held + 5) << "motor 1 still driven";
            EXPECT_EQ(board.rcout->read(0), 1200);

            // A MAVLink frame seen on the port ends the session, and all of it has to be undone:
            // the disabled mask returns, the motor drops from 1200 to 1000 instead of keeping the
            // last test value, and the write lock is released.
            blh.mavlink_frame_seen(&cfg);
            EXPECT_FALSE(blh.passthrough_active());
            EXPECT_EQ(r.srv.get_disabled_mask(), disabled_before);
            EXPECT_EQ(board.rcout->read(0), 1000) << "idled";
            EXPECT_EQ(cfg.write(mav, 1), 1u) << "MAVLink has the port again";
            r.srv.enable_aux_servos();
            // A restored mask alone would not prove that the output runs, so fresh frames are
            // counted again after the refresh.
            const uint32_t frames_back = board.escs.frames(0);
            board.loop_for(20, 2500);
            EXPECT_GT(board.escs.frames(0), frames_back + 5) << "given back enabled";
        });
    }
}
