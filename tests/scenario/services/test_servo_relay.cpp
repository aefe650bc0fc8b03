// The servo and relay commands on the whole firmware in-process: each
// command goes through the vehicle's own link table as a COMMAND_LONG
// from the ground station, and the pulse widths are read back on the
// simulated board's output pins (the timers' waveform model).
#include "tests/scenario/VehicleFixture.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

class ServoRelay : public trakon_test::TrakonFixture {
protected:
    void attach_pins()
    {
        timers.attach();
        timers_attached = true;
    }
    // COMMAND_LONG from the ground station, handled by link 0 as received.
    static void command(Trakon &t, uint16_t cmd, float p1, float p2, float p3 = 0.0f,
                        float p4 = 0.0f)
    {
        mavlink_command_long_t c = {};
        c.target_system = 1;
        c.target_component = 1;
        c.command = cmd;
        c.param1 = p1;
        c.param2 = p2;
        c.param3 = p3;
        c.param4 = p4;
        mavlink_message_t msg = {};
        msg.msgid = MAVLINK_MSG_ID_COMMAND_LONG;
        msg.sysid = 255;
        msg.compid = 190;
        uint8_t payload[MAVLINK_MSG_ID_COMMAND_LONG_LEN];
        mavlink_msg_command_long_pack_payload(payload, &c);
        memcpy(msg.payload, payload, sizeof(payload));
        msg.len = MAVLINK_MSG_ID_COMMAND_LONG_LEN;
        t.gcs_front.chan(0)->handle_message(msg);
    }
};

// SERVO5 has no function on the rover: the ground station may drive it.
// SERVO1 steers and SERVO3 throttles: refused. Pulses are the commanded
// widths (a repeat alternates with the output's trim, 1500 us, every half
// period).
TEST_F(ServoRelay, CommandsDriveTheOutputPins)
{
    attach_pins();
    defaults += "SERVO5_FUNCTION 0\n";
    struct Step {
        uint32_t at_ms;
        uint16_t cmd;
        float p1, p2, p3, p4;
    };
    const Step steps[] = {
        {6000, MAV_CMD_DO_SET_SERVO, 5, 1234, 0, 0},
        {8000, MAV_CMD_DO_REPEAT_SERVO, 5, 1900, 2, 2.0f}, // 1900 for 1 s, trim 1 s, twice
        {14000, MAV_CMD_DO_SET_SERVO, 1, 1800, 0, 0},      // the steering servo: refused
        {14000, MAV_CMD_DO_SET_SERVO, 17, 1800, 0, 0},     // no such output
        {14000, MAV_CMD_DO_SET_SERVO, 5, NAN, 0, 0},       // no pulse width
    };
    struct Sample {
        uint32_t at_ms;
        uint8_t output; // 0-based pin
        double pulse_us;
    };
    const Sample samples[] = {
        {7000, 4, 1234.0},  {8500, 4, 1900.0},  {9500, 4, 1500.0},
        {10500, 4, 1900.0}, {11500, 4, 1500.0}, {13000, 4, 1500.0}, // the repeat has ended at trim
    };
    std::vector<double> seen(sizeof(samples) / sizeof(samples[0]), -1.0);
    size_t next_step = 0;
    double steering_us = -1.0;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        while (next_step < sizeof(steps) / sizeof(steps[0]) && now >= steps[next_step].at_ms) {
            const Step &s = steps[next_step++];
            if (s.cmd == MAV_CMD_DO_SET_SERVO && s.p1 == 1) {
                steering_us = timers.pwm_high_us(0);
            }
            command(t, s.cmd, s.p1, s.p2, s.p3, s.p4);
        }
        for (size_t i = 0; i < seen.size(); i++) {
            if (seen[i] < 0.0 && now >= samples[i].at_ms) {
                seen[i] = timers.pwm_high_us(samples[i].output);
            }
        }
    };
    run(15000000);
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_NEAR(seen[i], samples[i].pulse_us, 1.0) << "at " << samples[i].at_ms << " ms";
    }
    EXPECT_NEAR(timers.pwm_high_us(0), steering_us, 1.0) << "the steering servo kept its pulse";
    EXPECT_NEAR(timers.pwm_high_us(4), 1500.0, 1.0) << "refused commands left SERVO5 alone";
}

// The answers, through the command table: ACCEPTED when carried out,
// FAILED when refused or out of range.
TEST_F(ServoRelay, AnswersByTheEventsResult)
{
    defaults += "SERVO5_FUNCTION 0\nRELAY1_FUNCTION 1\nRELAY1_PIN 58\nRELAY2_FUNCTION 0\n";
    struct Case {
        uint16_t cmd;
        float p1, p2, p3, p4;
        MAV_RESULT expected;
    };
    const Case cases[] = {
        {MAV_CMD_DO_SET_SERVO, 5, 1600, 0, 0, MAV_RESULT_ACCEPTED},
        {MAV_CMD_DO_SET_SERVO, 3, 1600, 0, 0, MAV_RESULT_FAILED},   // the throttle
        {MAV_CMD_DO_SET_SERVO, 300, 1600, 0, 0, MAV_RESULT_FAILED}, // beyond any output number
        {MAV_CMD_DO_SET_SERVO, 5, 70000, 0, 0, MAV_RESULT_FAILED},  // beyond any pulse
        {MAV_CMD_DO_REPEAT_SERVO, 5, 1700, 3, 1.0f, MAV_RESULT_ACCEPTED},
        {MAV_CMD_DO_REPEAT_SERVO, 5, 1700, 3, -1.0f, MAV_RESULT_FAILED}, // negative period
        {MAV_CMD_DO_REPEAT_SERVO, 5, 1700, 3, 70.0f, MAV_RESULT_FAILED}, // beyond 65535 ms
        {MAV_CMD_DO_SET_RELAY, 0, 1, 0, 0, MAV_RESULT_ACCEPTED},
        {MAV_CMD_DO_SET_RELAY, 1, 1, 0, 0, MAV_RESULT_FAILED}, // relay 2 is not a relay
        {MAV_CMD_DO_REPEAT_RELAY, 0, 2, 0.5f, 0, MAV_RESULT_ACCEPTED},
        {MAV_CMD_DO_REPEAT_RELAY, 0, NAN, 0.5f, 0, MAV_RESULT_FAILED},
    };
    std::vector<int> got;
    bool done = false;
    each_loop = [&](Trakon &) {
        if (done || HK_HAL::millis() < 6000) {
            return;
        }
        done = true;
        for (const Case &c : cases) {
            mavlink_command_int_t p = {};
            p.command = c.cmd;
            p.param1 = c.p1;
            p.param2 = c.p2;
            p.param3 = c.p3;
            p.param4 = c.p4;
            got.push_back(int(GCS_MAVLINK::handle_servorelay_message(p)));
        }
    };
    run(7000000);
    ASSERT_EQ(got.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i], int(cases[i].expected)) << "case " << i;
    }
}

} // namespace
