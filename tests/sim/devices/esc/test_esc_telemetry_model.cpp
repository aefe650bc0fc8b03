// The simulated ESCs' telemetry on the board's real output driver: a DShot
// frame with the telemetry bit gets one 10-byte answer from the addressed
// ESC only, after the reply delay, with the fields of its own motor; the
// injected faults change exactly the reply they are meant for.
#include <gtest/gtest.h>

#include <vector>

#include "io/srv/HK_ESCTelemPacket.hpp"
#include "sim/devices/esc/EscTelemetryModel.hpp"
#include "tests/board_port/OutputFixture.hpp"

namespace {

struct Reply {
    uint64_t at_us;
    std::vector<uint8_t> bytes;
};

class EscTelemetry : public ::testing::Test {
protected:
    OutputFixture board;
    std::vector<Reply> replies;
    sim::EscTelemetryModel::Config cfg;
    std::unique_ptr<sim::EscTelemetryModel> escs;

    void SetUp() override
    {
        cfg.noise_a = 0.0;
        escs.reset(new sim::EscTelemetryModel(
            [this](const uint8_t *d, size_t n) {
                replies.push_back({HK_HostKernel::now_us(), std::vector<uint8_t>(d, d + n)});
            },
            cfg));
        board.add_observer(escs.get());
    }
    // Outputs 1 and 2 in DShot600 at pulse_us; steps of 2.5 ms, asking
    // ESC ask (0xFF: none) in the first.
    void run(uint16_t pulse_us, uint8_t ask, uint32_t steps,
             const std::function<void()> &after = {})
    {
        ASSERT_TRUE(board.run({true, false, 20000000}, [&] {
            board.rcout->force_safety_off();
            board.rcout->set_output_mode(0x3, HK_HAL::RCOutput::MODE_PWM_DSHOT600);
            board.rcout->set_dshot_rate(0, 400);
            board.rcout->enable_ch(0);
            board.rcout->enable_ch(1);
            for (uint32_t i = 0; i < steps; i++) {
                if (i == 0 && ask != 0xFF) {
                    board.rcout->set_telem_request_mask(1U << ask);
                }
                board.rcout->write(0, pulse_us);
                board.rcout->write(1, pulse_us);
                board.rcout->push();
                OutputFixture::sleep_us(2500);
            }
            if (after) {
                after();
            }
        }));
    }
};

TEST_F(EscTelemetry, TheAskedEscAnswersOnceAfterTheDelay)
{
    run(1000, 1, 40);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(escs->replies(1), 1u);
    EXPECT_EQ(escs->replies(0), 0u);
    ASSERT_EQ(replies[0].bytes.size(), size_t(sim::EscTelemetryModel::PACKET_LENGTH));
    HK_ESCTelemPacket::Reading r;
    ASSERT_EQ(
        HK_ESCTelemPacket::decode(replies[0].bytes.data(), replies[0].bytes.size(), cfg.poles, r),
        HK_ESCTelemPacket::Result::OK);
    EXPECT_EQ(r.temperature_degc, 25);
    EXPECT_FLOAT_EQ(r.voltage_v, 16.8f);
    EXPECT_EQ(r.rpm, 0);
    // A DShot600 frame lasts 16 x 1.67 µs; the answer follows it.
    EXPECT_GE(replies[0].at_us % 2500, cfg.reply_delay_us);
}

TEST_F(EscTelemetry, TheMotorSpinsUpWithTheThrottle)
{
    // 1500 µs on a 1000..2000 µs range: DShot 1047, half throttle; after
    // 1 s (almost seven time constants) the motor is at half speed.
    board.services.armed = true; // a disarmed board sends DShot 0
    run(1500, 0xFF, 400);
    EXPECT_NEAR(escs->rpm(0), 0.5 * cfg.max_rpm, 0.01 * cfg.max_rpm);
    EXPECT_NEAR(escs->current_a(0), 0.25 * cfg.max_current_a, 0.01 * cfg.max_current_a);
    EXPECT_NEAR(escs->voltage_v(), cfg.pack_v - cfg.pack_ohm * 2 * escs->current_a(0), 1e-9);
    EXPECT_GT(escs->consumption_mah(0), 0.0);
    EXPECT_GT(escs->temperature_c(0), cfg.ambient_c);
}

TEST_F(EscTelemetry, FaultsChangeTheNextReply)
{
    sim::EscTelemetryModel *escs_for_case = nullptr;
    struct Case {
        std::function<void()> inject;
        size_t replies, length;
        bool crc_ok;
        uint64_t min_delay_us;
        const char *what;
    };
    const Case cases[] = {
        {[&] { escs_for_case->inject_bad_crc(1); }, 1, 10, false, 0, "bad CRC"},
        {[&] { escs_for_case->inject_extra_byte(1); }, 1, 11, true, 0, "an extra byte"},
        {[&] { escs_for_case->inject_missing_reply(1); }, 0, 0, false, 0, "no reply"},
        {[&] { escs_for_case->inject_late_reply(1, 20000); }, 1, 10, true, 20000, "20 ms late"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh board and ESCs for each case.
        OutputFixture fresh;
        std::vector<Reply> got;
        sim::EscTelemetryModel model(
            [&got](const uint8_t *d, size_t n) {
                got.push_back({HK_HostKernel::now_us(), std::vector<uint8_t>(d, d + n)});
            },
            cfg);
        fresh.add_observer(&model);
        escs_for_case = &model;
        c.inject();
        uint64_t asked_us = 0;
        ASSERT_TRUE(fresh.run({true, false, 20000000}, [&] {
            fresh.rcout->force_safety_off();
            fresh.rcout->set_output_mode(0x1, HK_HAL::RCOutput::MODE_PWM_DSHOT600);
            fresh.rcout->set_dshot_rate(0, 400);
            fresh.rcout->enable_ch(0);
            asked_us = HK_HostKernel::now_us();
            fresh.rcout->set_telem_request_mask(1U);
            for (int i = 0; i < 40; i++) {
                fresh.rcout->write(0, 1000);
                fresh.rcout->push();
                OutputFixture::sleep_us(2500);
            }
        }));
        std::vector<Reply> &replies = got;
        ASSERT_EQ(replies.size(), c.replies);
        if (c.replies == 0) {
            continue;
        }
        EXPECT_EQ(replies[0].bytes.size(), c.length);
        const bool crc_ok =
            HK_ESCTelemPacket::crc8(replies[0].bytes.data(), 9) == replies[0].bytes[9];
        EXPECT_EQ(crc_ok, c.crc_ok);
        EXPECT_GE(replies[0].at_us - asked_us, c.min_delay_us + cfg.reply_delay_us);
    }
}

} // namespace
