// The PiccoloCAN driver: its start-up through the manager, the ESC and
// servo messages at their rates, armed and disarmed, enabling devices that
// report themselves disabled, the packets it takes and refuses, the ESC
// telemetry it reports and the pre-arm reasons. Frames are read back as
// the wire carries them (ids and big-endian bytes written out by hand).
#include "tests/can/CanFixture.hpp"

#include "can/HK_PiccoloCAN.hpp"
#include "io/esc_telem/HK_ESC_Telem.hpp"
#include "io/srv/SRV_Channels.hpp"

#include <cmath>
#include <cstring>

namespace can_test {
namespace {

// The manager as on the board (its own driver factory), with the stops
// and the armed state a test sets.
class PiccoloManager : public HK_CANManager {
public:
    std::vector<std::string> stops;

protected:
    void config_error(const char *text) override { stops.push_back(text); }
    void allocation_error(const char *fmt, uint8_t n) override
    {
        stops.push_back(std::string(fmt) + "/" + std::to_string(n));
    }
    bool armed() const override { return hal.util->get_soft_armed(); }
};

using F = SRV_Channel::Aux_servo_function_t;

HK_HAL::CANFrame ext(uint32_t id, std::vector<uint8_t> bytes)
{
    return HK_HAL::CANFrame(id | HK_HAL::CANFrame::FLAG_EFF, bytes.data(), uint8_t(bytes.size()));
}

// ESC n's status A: valid bit and mode 2, the inhibit bits, command and RPM.
HK_HAL::CANFrame esc_status_a(uint8_t n, bool hw_inhibit, bool sw_inhibit, uint16_t rpm)
{
    const uint8_t flags = uint8_t((hw_inhibit ? 0x80 : 0) | (sw_inhibit ? 0x40 : 0));
    return ext(0x07802000u | n,
               {0x82, flags, 0x00, 0x00, 0x05, 0xDC, uint8_t(rpm >> 8), uint8_t(rpm & 0xFF)});
}

// Servo n's status A: enabled or not, position and command.
HK_HAL::CANFrame servo_status_a(uint8_t n, bool enabled)
{
    return ext(0x07600000u | n, {uint8_t(enabled ? 0x80 : 0x00), 0, 0, 0, 0x05, 0xDC, 0x05, 0xDC});
}

std::string hex(const HK_HAL::CANFrame &f)
{
    char buf[64];
    int n = snprintf(buf, sizeof(buf), "%08X", unsigned(f.id & HK_HAL::CANFrame::MASK_EXT_ID));
    for (uint8_t i = 0; i < f.dlc; i++) {
        n += snprintf(buf + n, sizeof(buf) - size_t(n), " %02X", unsigned(f.data[i]));
    }
    return std::string(buf, size_t(n));
}

class Piccolo : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(10000000);
        saved_scheduler = hal.scheduler;
        HK_HAL::get_HAL_mutable().scheduler = &scheduler;
        HK_HAL::get_HAL_mutable().can[0] = nullptr;
        hal.util->set_soft_armed(false);
    }
    void TearDown() override
    {
        mgr.reset();
        telem.reset();
        HK_HAL::get_HAL_mutable().can[0] = nullptr;
        HK_HAL::get_HAL_mutable().scheduler = saved_scheduler;
        hal.util->set_soft_armed(false);
    }
    // Runs body on the board with outputs carrying functions (output i
    // carries functions[i]) and the manager started with PiccoloCAN.
    void run(std::vector<int16_t> functions, const std::function<void()> &body)
    {
        HK_HostKernel::Options opts;
        HK_HostKernel::run(opts, [&] {
            SRV_Channels channels;
            srv = &channels;
            for (size_t i = 0; i < functions.size(); i++) {
                channels.channel(uint8_t(i)).params().function = functions[i];
            }
            channels.enable_aux_servos();
            telem.reset();
            telem.reset(new HK_ESC_Telem());
            mgr.reset(new PiccoloManager());
            mgr->set_board_interface(&iface);
            mgr->_p1_driver.set(1);
            mgr->_d1_protocol.set(HK_CAN::PiccoloCAN);
            mgr->_loglevel.set(4);
            mgr->init();
            pc = HK_PiccoloCAN::get_pcan(0);
            ASSERT_NE(pc, nullptr);
            body();
            mgr.reset();
            telem.reset();
            srv = nullptr;
        });
    }
    std::string log()
    {
        ExpandingString s;
        if (!mgr->log_retrieve(s) || s.get_length() == 0) {
            return "";
        }
        return std::string(s.get_string(), s.get_length());
    }
    // Runs n ticks of the driver's thread, 1 ms apart, and returns the
    // frames sent with the tick (1-based) each went out in.
    std::vector<std::pair<uint32_t, std::string>> ticks(uint32_t n)
    {
        std::vector<std::pair<uint32_t, std::string>> out;
        for (uint32_t k = 1; k <= n; k++) {
            const size_t before = iface.sent.size();
            const uint64_t started = HK_HAL::micros64();
            now_us += 1000;
            hal_test::set_time_us(now_us);
            pc->tick(started);
            for (size_t i = before; i < iface.sent.size(); i++) {
                EXPECT_EQ(iface.sent[i].flags, HK_PiccoloCAN::SEND_FLAGS);
                EXPECT_EQ(iface.sent[i].deadline_us, now_us + 1000);
                out.push_back({k, hex(iface.sent[i].frame)});
            }
        }
        return out;
    }
    // The ESC messages of one period, armed.
    std::vector<std::string> esc_messages()
    {
        const size_t before = iface.sent.size();
        pc->send_esc_messages();
        std::vector<std::string> out;
        for (size_t i = before; i < iface.sent.size(); i++) {
            out.push_back(hex(iface.sent[i].frame));
        }
        return out;
    }
    std::vector<std::string> servo_messages()
    {
        const size_t before = iface.sent.size();
        pc->send_servo_messages();
        std::vector<std::string> out;
        for (size_t i = before; i < iface.sent.size(); i++) {
            out.push_back(hex(iface.sent[i].frame));
        }
        return out;
    }
    void advance_ms(uint32_t ms)
    {
        now_us += uint64_t(ms) * 1000U;
        hal_test::set_time_us(now_us);
    }

    uint64_t now_us = 10000000;
    FakeCANIface iface;
    RecordingScheduler scheduler;
    HK_HAL::Scheduler *saved_scheduler = nullptr;
    std::unique_ptr<PiccoloManager> mgr;
    std::unique_ptr<HK_ESC_Telem> telem;
    SRV_Channels *srv = nullptr;
    HK_PiccoloCAN *pc = nullptr;
};

const std::vector<int16_t> OMNI = {F::k_motor1, F::k_motor1 + 1, F::k_motor1 + 2, F::k_motor1 + 3};

TEST_F(Piccolo, StartsThroughTheManagerWithItsLogLinesAndThread)
{
    run(OMNI, [&] {
        EXPECT_EQ(log(), "\nCANMGR INFO :CAN Interface 1 initialized well"
                         "\nPiccoloCAN INFO :PiccoloCAN: constructed\n\r"
                         "\nCANMGR INFO :Adding Interface 1 to Driver 1"
                         "\nPiccoloCAN DEBUG :PiccoloCAN: starting init\n\r"
                         "\nPiccoloCAN DEBUG :PiccoloCAN: init done\n\r");
        ASSERT_EQ(scheduler.threads.size(), 1u);
        EXPECT_EQ(scheduler.threads[0].name, "PiccoloCAN_0");
        EXPECT_EQ(scheduler.threads[0].stack, 4096u);
        EXPECT_EQ(scheduler.threads[0].base, HK_HAL::Scheduler::PRIORITY_CAN);
        EXPECT_EQ(scheduler.threads[0].offset, 1);
        EXPECT_EQ(iface.event != nullptr, true);
        // A second start and the interface's repeated or bad hand-overs.
        pc->init(0, false);
        EXPECT_NE(log().find("PiccoloCAN: already initialized\n\r"), std::string::npos);
        EXPECT_EQ(scheduler.threads.size(), 1u);
        EXPECT_FALSE(pc->add_interface(&iface));
        EXPECT_NE(log().find("PiccoloCAN: Multiple Interface not supported\n\r"),
                  std::string::npos);
        EXPECT_TRUE(mgr->stops.empty());
    });
}

TEST_F(Piccolo, RefusedHandOversAndAThreadThatCannotStart)
{
    run(OMNI, [&] {
        struct Case {
            bool null_iface;
            bool initialised;
            bool accept_event;
            const char *text;
        };
        const Case cases[] = {
            {true, true, true, "PiccoloCAN: CAN driver not found\n\r"},
            {false, false, true, "PiccoloCAN: Driver not initialized\n\r"},
            {false, true, false, "PiccoloCAN: Cannot add event handle\n\r"},
        };
        for (const Case &c : cases) {
            HK_PiccoloCAN fresh;
            FakeCANIface other;
            other.initialised = c.initialised;
            other.accept_event = c.accept_event;
            EXPECT_FALSE(fresh.add_interface(c.null_iface ? nullptr : &other)) << c.text;
            EXPECT_NE(log().find(c.text), std::string::npos) << c.text;
            // Without an interface nothing is written or read.
            HK_HAL::CANFrame f;
            EXPECT_FALSE(fresh.write_frame(f, 0));
            EXPECT_FALSE(fresh.read_frame(f, 0));
        }
        EXPECT_NE(log().find("PiccoloCAN: Driver not initialized for write_frame\n\r"),
                  std::string::npos);
        EXPECT_NE(log().find("PiccoloCAN: Driver not initialized for read_frame\n\r"),
                  std::string::npos);
        scheduler.threads_ok = false;
        HK_PiccoloCAN refused;
        refused.init(0, false);
        EXPECT_NE(log().find("PiccoloCAN: couldn't create thread\n\r"), std::string::npos);
    });
}

TEST_F(Piccolo, DisarmedEveryEscPeriodSendsOnlyTheDisable)
{
    // A set goes out when the counter has passed the period P = 1000 /
    // rate ms: every P + 2 ticks. Rates are clamped to 1..500 Hz.
    struct Case {
        int16_t rate_hz;
        int16_t used_hz;
        uint32_t every_ticks;
    };
    const Case cases[] = {{50, 50, 22}, {1000, 500, 4}, {0, 1, 1002}, {-5, 1, 1002}, {200, 200, 7}};
    for (const Case &c : cases) {
        run(OMNI, [&] {
            pc->_esc_rate_hz.set(c.rate_hz);
            iface.sent.clear();
            const auto sent = ticks(3 * c.every_ticks + 1);
            EXPECT_EQ(pc->esc_rate_hz(), c.used_hz) << c.rate_hz;
            ASSERT_GE(sent.size(), 3u) << c.rate_hz;
            for (size_t i = 0; i < sent.size(); i++) {
                EXPECT_EQ(sent[i].second, "072020FF AA C3") << c.rate_hz;
                if (i > 0) {
                    EXPECT_EQ(sent[i].first - sent[i - 1].first, c.every_ticks) << c.rate_hz;
                }
            }
        });
    }
}

TEST_F(Piccolo, ArmedAbsentEscsAreCommandedAndPresentDisabledOnesEnabled)
{
    run(OMNI, [&] {
        hal.util->set_soft_armed(true);
        for (int16_t f = F::k_motor1; f < F::k_motor1 + 4; f++) {
            srv->set_output_pwm(f, uint16_t(1400 + 10 * (f - F::k_motor1)));
        }
        // ESC 2 reports itself software inhibited, ESC 3 enabled; 1 and 4
        // were never heard.
        EXPECT_TRUE(pc->handle_frame(esc_status_a(2, false, true, 0)));
        EXPECT_TRUE(pc->handle_frame(esc_status_a(3, false, false, 0)));
        pc->update();
        EXPECT_EQ(esc_messages(),
                  (std::vector<std::string>{"07212002 AA 3C", "070020FF 05 78 7F FF 05 8C 05 96"}));
        // No new pulses: only the enable goes out again.
        EXPECT_EQ(esc_messages(), (std::vector<std::string>{"07212002 AA 3C"}));
        // Once it reports enabled it gets its command.
        EXPECT_TRUE(pc->handle_frame(esc_status_a(2, false, false, 0)));
        pc->update();
        EXPECT_EQ(esc_messages(), (std::vector<std::string>{"070020FF 05 78 05 82 05 8C 05 96"}));
        // A hardware-inhibited one is not enabled either.
        EXPECT_TRUE(pc->handle_frame(esc_status_a(1, true, false, 0)));
        pc->update();
        EXPECT_EQ(esc_messages(),
                  (std::vector<std::string>{"07212001 AA 3C", "070020FF 7F FF 05 82 05 8C 05 96"}));
        // With CAN_D1_PC_ESC_BM 0 nothing is sent, armed or not.
        pc->_esc_bm.set(0);
        pc->update();
        EXPECT_TRUE(esc_messages().empty());
        hal.util->set_soft_armed(false);
        EXPECT_TRUE(esc_messages().empty());
    });
}

TEST_F(Piccolo, EscFiveAloneFillsItsSlotOfTheSecondGroup)
{
    // Output 5 carries motor 5; ESCs 6 to 8 have no output.
    run({0, 0, 0, 0, int16_t(F::k_motor1 + 4)}, [&] {
        hal.util->set_soft_armed(true);
        srv->set_output_pwm(F::k_motor1 + 4, 1500);
        pc->update();
        EXPECT_EQ(esc_messages(), (std::vector<std::string>{"070120FF 05 DC 7F FF 7F FF 7F FF"}));
    });
}

TEST_F(Piccolo, ServosAreCommandedArmedOrNotAndEnabledFirst)
{
    // A rover's steering on output 1 and a camera trigger on output 3;
    // its throttle motor output is not a servo.
    run({F::k_steering, 0, F::k_cam_trigger, F::k_motor1}, [&] {
        srv->set_output_pwm(F::k_steering, 1600);
        srv->set_output_pwm(F::k_cam_trigger, 1100);
        pc->update();
        // Never heard: each gets its enable (empty), and no positions.
        EXPECT_EQ(servo_messages(), (std::vector<std::string>{"07210001", "07210003"}));
        EXPECT_TRUE(pc->handle_frame(servo_status_a(1, true)));
        EXPECT_TRUE(pc->handle_frame(servo_status_a(3, true)));
        EXPECT_EQ(servo_messages(), (std::vector<std::string>{"070000FF 06 40 7F FF 04 4C 7F FF"}));
        // Armed the same.
        hal.util->set_soft_armed(true);
        srv->set_output_pwm(F::k_steering, 1500);
        pc->update();
        EXPECT_EQ(servo_messages(), (std::vector<std::string>{"070000FF 05 DC 7F FF 04 4C 7F FF"}));
        // A servo reporting itself disabled is enabled again, and silence
        // for 2 s makes it absent.
        EXPECT_TRUE(pc->handle_frame(servo_status_a(3, false)));
        pc->update();
        EXPECT_EQ(servo_messages(),
                  (std::vector<std::string>{"07210003", "070000FF 05 DC 7F FF 7F FF 7F FF"}));
        advance_ms(2000);
        EXPECT_FALSE(pc->is_servo_present(0));
        EXPECT_EQ(servo_messages(), (std::vector<std::string>{"07210001", "07210003"}));
    });
}

TEST_F(Piccolo, EscTelemetryReachesTheStore)
{
    run(OMNI, [&] {
        EXPECT_TRUE(pc->handle_frame(esc_status_a(2, false, false, 0x1234)));
        float rpm = 0.0f;
        ASSERT_TRUE(telem->get_raw_rpm(1, rpm));
        EXPECT_FLOAT_EQ(rpm, 4660.0f);
        // Status B: 16.8 V, -2.5 A, duty, 40 °C ESC, 55 °C motor.
        EXPECT_TRUE(
            pc->handle_frame(ext(0x07812002, {0x00, 0xA8, 0xFF, 0xE7, 0x01, 0x00, 40, 55})));
        float v = 0.0f, a = 0.0f;
        int16_t t = 0;
        ASSERT_TRUE(telem->get_voltage(1, v));
        ASSERT_TRUE(telem->get_current(1, a));
        ASSERT_TRUE(telem->get_temperature(1, t));
        EXPECT_NEAR(v, 16.8f, 1e-4f);
        EXPECT_NEAR(a, -2.5f, 1e-4f);
        EXPECT_EQ(t, 4000);
        // Status C with a FET byte of 120 (70 °C): the larger counts, also
        // for the next status B at 40 °C.
        EXPECT_TRUE(pc->handle_frame(ext(0x07822002, {0, 0, 120, 0, 0, 0, 0})));
        ASSERT_TRUE(telem->get_temperature(1, t));
        EXPECT_EQ(t, 7000);
        EXPECT_TRUE(pc->handle_frame(ext(0x07812002, {0x00, 0xA8, 0x00, 0x19, 0, 0, 40, 55})));
        ASSERT_TRUE(telem->get_temperature(1, t));
        EXPECT_EQ(t, 7000);
        // A FET cooler than the ESC: the ESC's.
        EXPECT_TRUE(pc->handle_frame(ext(0x07822002, {0, 0, 60, 0, 0, 0, 0})));
        ASSERT_TRUE(telem->get_temperature(1, t));
        EXPECT_EQ(t, 4000);
    });
}

TEST_F(Piccolo, ShortWrongAndStrayPacketsAreRefused)
{
    run(OMNI, [&] {
        struct Case {
            HK_HAL::CANFrame frame;
            const char *why;
        };
        HK_HAL::CANFrame standard(0x0780, nullptr, 0);
        const Case cases[] = {
            {ext(0x07802001, {0x02, 0, 0, 0, 0, 0, 0, 0}), "status A without bit 7"},
            {ext(0x07802001, {0x82, 0, 0, 0, 0, 0, 0}), "status A one byte short"},
            {ext(0x07812001, {0, 0, 0, 0, 0, 0, 0}), "status B one byte short"},
            {ext(0x07822001, {0, 0, 0, 0, 0, 0}), "status C one byte short"},
            {ext(0x07862001, {0, 0, 0}), "warnings one byte short"},
            {ext(0x07902001, {0, 0, 0, 0, 0, 0, 0}), "address one byte short"},
            {ext(0x07952001, {0, 0, 0, 0}), "settings one byte short"},
            {ext(0x07600001, {0x80, 0, 0, 0, 0, 0, 0}), "servo status A one byte short"},
            {ext(0x07610001, {0, 0, 0, 0}), "servo status B one byte short"},
            {ext(0x07802000, {0x82, 0, 0, 0, 0, 0, 0, 0}), "address 0"},
            {ext(0x07802011, {0x82, 0, 0, 0, 0, 0, 0, 0}), "address 17"},
            {ext(0x078020FF, {0x82, 0, 0, 0, 0, 0, 0, 0}), "broadcast address"},
            {ext(0x06802001, {0x82, 0, 0, 0, 0, 0, 0, 0}), "not group 7"},
            {ext(0x07801001, {0x82, 0, 0, 0, 0, 0, 0, 0}), "unknown device type"},
            {ext(0x07832001, {0, 0, 0, 0, 0, 0, 0, 0}), "unknown ESC packet"},
            {standard, "standard frame"},
        };
        for (const Case &c : cases) {
            EXPECT_FALSE(pc->handle_frame(c.frame)) << c.why;
        }
        for (uint8_t i = 0; i < 16; i++) {
            EXPECT_FALSE(pc->is_esc_present(i)) << int(i);
            EXPECT_FALSE(pc->is_servo_present(i)) << int(i);
        }
        float rpm = 0.0f;
        EXPECT_FALSE(telem->get_raw_rpm(0, rpm));
        // The shortest accepted of each.
        const HK_HAL::CANFrame accepted[] = {
            ext(0x07862001, {0, 0, 0, 0}), ext(0x07952002, {0, 0, 0, 0, 0}),
            ext(0x07610001, {0, 0, 0, 0, 0}), ext(0x07720002, {0, 0, 0, 0, 0, 0, 0, 0})};
        for (const HK_HAL::CANFrame &f : accepted) {
            EXPECT_TRUE(pc->handle_frame(f)) << hex(f);
        }
        EXPECT_TRUE(pc->is_esc_present(0));
        EXPECT_TRUE(pc->is_esc_present(1));
        EXPECT_TRUE(pc->is_servo_present(0));
        EXPECT_TRUE(pc->is_servo_present(1));
        EXPECT_FALSE(pc->is_esc_present(16));
    });
}

TEST_F(Piccolo, PreArmNamesTheFirstMissingOrInhibitedDevice)
{
    // Outputs: steering on 1, motors 1 and 2 on 3 and 4.
    const std::vector<int16_t> outputs = {F::k_steering, 0, F::k_motor1, int16_t(F::k_motor1 + 1)};
    run(outputs, [&] {
        char reason[60] = {};
        EXPECT_FALSE(pc->pre_arm_check(reason, sizeof(reason)));
        EXPECT_STREQ(reason, "Servo 1 not detected") << "servos first";
        EXPECT_TRUE(pc->handle_frame(servo_status_a(1, true)));
        EXPECT_FALSE(pc->pre_arm_check(reason, sizeof(reason)));
        EXPECT_STREQ(reason, "ESC 1 not detected");
        EXPECT_TRUE(pc->handle_frame(esc_status_a(1, false, true, 0)));
        EXPECT_TRUE(pc->handle_frame(esc_status_a(2, true, false, 0)));
        EXPECT_FALSE(pc->pre_arm_check(reason, sizeof(reason)));
        EXPECT_STREQ(reason, "ESC 2 is hardware inhibited") << "software inhibit passes";
        EXPECT_TRUE(pc->handle_frame(esc_status_a(2, false, false, 0)));
        EXPECT_TRUE(pc->pre_arm_check(reason, sizeof(reason)));
        // ESC 2 silent: present until 2000 ms after its last packet.
        advance_ms(1000);
        EXPECT_TRUE(pc->handle_frame(servo_status_a(1, true)));
        EXPECT_TRUE(pc->handle_frame(esc_status_a(1, false, false, 0)));
        advance_ms(999);
        EXPECT_TRUE(pc->pre_arm_check(reason, sizeof(reason)));
        advance_ms(1);
        EXPECT_FALSE(pc->pre_arm_check(reason, sizeof(reason)));
        EXPECT_STREQ(reason, "ESC 2 not detected");
    });
}

} // namespace
} // namespace can_test
