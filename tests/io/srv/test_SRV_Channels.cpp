// Output functions measured on the pins of the simulated board: the
// scaling formulas, limits, the emergency stop, passthrough, default
// assignments and digital outputs, through the real output driver and the
// timers' waveform model.
#include <gtest/gtest.h>

#include <cmath>

#include "io/srv/SRV_Channels.hpp"
#include "tests/board_port/OutputFixture.hpp"

namespace {

using F = SRV_Channel::Aux_servo_function_t;

// The pilot's inputs as the RC channels would give them.
struct FakeInputs : SRV_PassthroughSource {
    uint16_t pulse[16] = {};
    float norm[16] = {};
    bool angle[16] = {};
    uint16_t dz = 10;
    bool valid = true;
    bool failsafe = false;
    // Only inputs 0 to 15 exist. The methods below index their arrays without a check of their
    // own, so callers must stay within that range.
    bool channel_exists(uint8_t ch) const override { return ch < 16; }
    uint16_t input_pulse(uint8_t ch) const override { return pulse[ch]; }
    bool input_is_angle(uint8_t ch) const override { return angle[ch]; }
    float norm_input_dz(uint8_t ch) const override { return norm[ch]; }
    float norm_input_ignore_trim(uint8_t ch) const override { return norm[ch]; }
    uint16_t dead_zone(uint8_t) const override { return dz; }
    void set_input_pulse(uint8_t ch, uint16_t p) override { pulse[ch] = p; }
    bool has_valid_input() const override { return valid; }
    bool in_rc_failsafe() const override { return failsafe; }
};

// Each test body runs through run with its own SRV_Channels, but on the fixture's board and
// inputs, which outlive it. Bodies call cycle to bring the values they set onto the pins, where
// the pulses are read from the timers' model.
class SrvFixture : public ::testing::Test {
protected:
    OutputFixture board;
    FakeInputs inputs;

    // Runs body on the simulated CPU with a fresh SRV_Channels on the
    // board's driver, safety off.
    void run(const std::function<void(SRV_Channels &)> &body)
    {
        ASSERT_TRUE(board.run({false, false, 20000000}, [&] {
            SRV_Channels srv;
            srv.set_rcout(board.rcout.get());
            srv.set_passthrough_source(&inputs);
            board.rcout->force_safety_off();
            body(srv);
        }));
    }
    // One output cycle, then the pulse on output chan (0 when idle).
    double cycle(SRV_Channels &srv, uint8_t chan)
    {
        // Computes the pulses first, then sends them between cork and push as one group. The cycle
        // is not limited to chan, so tests read further outputs from board.timers without running
        // another one. The sleep has to come before the reading, to give the timers time to
        // produce the new pulse.
        srv.calc_pwm();
        srv.cork();
        srv.output_ch_all();
        srv.push();
        OutputFixture::sleep_ms(25);
        return board.timers.pwm_high_us(chan);
    }
};

TEST_F(SrvFixture, ScaledValuesBecomePulsesByTheOutputsScaling)
{
    struct Case {
        int16_t function;
        bool reversed;
        float value;
        double pulse_us;
        const char *what;
    };
    // The rows use the default output of 1100, 1500 and 1900 µs. Angles and signed throttles scale
    // each side of trim: 2250 of 4500 gives 1500 + 0.5 × 400 = 1700. Ranges count from the
    // minimum: 25 of 100 gives 1100 + 0.25 × 800 = 1300. Reversing mirrors the result, so range 0
    // lands on 1900.
    const Case cases[] = {
        {F::k_steering, true, 4500.0f, 1100.0, "reversed angle at +full: minimum"},
        {F::k_steering, false, 2250.0f, 1700.0, "half angle: trim + half the upper span"},
        {F::k_steering, false, -4500.0f, 1100.0, "angle at -full: minimum"},
        {F::k_steering, false, 9000.0f, 1900.0, "beyond the angle: held at maximum"},
        {F::k_steering, false, -1125.0f, 1400.0, "quarter angle down: 1500 - 100"},
        {2, false, 150.0f, 1900.0, "range 100 at 150: held at maximum"},
        {2, true, 0.0f, 1900.0, "reversed range at 0: maximum"},
        {2, false, 25.0f, 1300.0, "range 100 at 25: min + a quarter"},
        {F::k_throttle, false, -50.0f, 1300.0, "throttle is signed around trim"},
        {F::k_throttle, false, 0.0f, 1500.0, "throttle stop is trim"},
        {F::k_throttleLeft, false, 500.0f, 1700.0, "left throttle: +-1000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run([&](SRV_Channels &srv) {
            srv.channel(4).params().function = c.function;
            srv.channel(4).params().reversed = c.reversed ? 1 : 0;
            // Gives the output the scaling that belongs to its function, so the function has to be
            // set first.
            srv.enable_aux_servos();
            SRV_Channels::set_output_scaled(c.function, c.value);
            EXPECT_DOUBLE_EQ(cycle(srv, 4), c.pulse_us);
        });
    }
}

TEST_F(SrvFixture, FixedAndInvalidFunctions)
{
    struct Case {
        int16_t function;
        double pulse_us; // 0: the pin carries no pulses
    };
    // Functions 156 and -1 both leave the pin without pulses, but only -1 makes it a GPIO.
    const Case cases[] = {
        {F::k_min, 1100.0}, {F::k_trim, 1500.0}, {F::k_max, 1900.0}, {156, 0.0}, {-1, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        run([&](SRV_Channels &srv) {
            srv.channel(2).params().function = c.function;
            srv.enable_aux_servos();
            EXPECT_DOUBLE_EQ(cycle(srv, 2), c.pulse_us);
            EXPECT_EQ(srv.is_GPIO(2), c.function == -1);
        });
    }
}

TEST_F(SrvFixture, LimitsAndDirectPulses)
{
    run([&](SRV_Channels &srv) {
        srv.channel(0).params().function = F::k_steering;
        // Two outputs share one function and one is reversed, so a limit has to be resolved per
        // output: MIN is 1100 on the first and 1900 on the second.
        srv.channel(1).params().function = F::k_steering;
        srv.channel(1).params().reversed = 1;
        srv.enable_aux_servos();
        srv.set_output_limit(F::k_steering, SRV_Channel::Limit::MIN);
        EXPECT_DOUBLE_EQ(cycle(srv, 0), 1100.0);
        EXPECT_DOUBLE_EQ(board.timers.pwm_high_us(1), 1900.0) << "reversed: its maximum";
        srv.set_output_limit(F::k_steering, SRV_Channel::Limit::ZERO_PWM);
        EXPECT_DOUBLE_EQ(cycle(srv, 0), 0.0);
        // A new scaled value takes over from the limit.
        SRV_Channels::set_output_scaled(F::k_steering, 0.0f);
        EXPECT_DOUBLE_EQ(cycle(srv, 0), 1500.0);
        uint16_t pulse = 0;
        SRV_Channels::set_output_scaled(F::k_steering, 4500.0f);
        // No cycle runs after the new value, so get_output_pwm has to derive the pulse from it.
        // Both outputs carry steering, and 1900 is the answer of output 0; the reversed output 1
        // would give 1100.
        ASSERT_TRUE(srv.get_output_pwm(F::k_steering, pulse));
        EXPECT_EQ(pulse, 1900);
        EXPECT_FALSE(srv.get_output_pwm(F::k_throttle, pulse)) << "not assigned";
    });
}

TEST_F(SrvFixture, EmergencyStopHoldsThrottlesAndMotorsButNotSteering)
{
    run([&](SRV_Channels &srv) {
        const int16_t functions[] = {F::k_steering, F::k_throttle, F::k_throttleLeft, F::k_motor1};
        for (uint8_t i = 0; i < 4; i++) {
            srv.channel(i).params().function = functions[i];
        }
        srv.enable_aux_servos();
        srv.set_angle(F::k_motor1, 100); // as the mixer sets it up
        SRV_Channels::set_output_scaled(F::k_steering, 4500.0f);
        SRV_Channels::set_output_scaled(F::k_throttle, 100.0f);
        SRV_Channels::set_output_scaled(F::k_throttleLeft, 1000.0f);
        SRV_Channels::set_output_scaled(F::k_motor1, 100.0f);
        srv.set_emergency_stop(true);
        // This one cycle updates all four outputs; the loop then only reads the pins. Throttle,
        // left throttle and motor were all set to full, so 1500 can come only from the stop.
        EXPECT_DOUBLE_EQ(cycle(srv, 0), 1900.0) << "steering keeps moving";
        for (uint8_t i = 1; i < 4; i++) {
            EXPECT_DOUBLE_EQ(board.timers.pwm_high_us(i), 1500.0) << "output " << int(i);
        }
        srv.set_output_pwm(F::k_throttle, 1600);
        EXPECT_DOUBLE_EQ(cycle(srv, 1), 1600.0) << "a pulse set directly passes";
        srv.set_emergency_stop(false);
        SRV_Channels::set_output_scaled(F::k_throttle, 100.0f);
        EXPECT_DOUBLE_EQ(cycle(srv, 1), 1900.0);
    });
}

TEST_F(SrvFixture, PassthroughRawMappedAndInFailsafe)
{
    run([&](SRV_Channels &srv) {
        srv.channel(0).params().function = F::k_rcin1 + 2;        // raw input 3
        srv.channel(1).params().function = F::k_rcin1_mapped + 3; // mapped input 4
        srv.channel(1).params().servo_min = 1000;                 // its own range
        srv.channel(1).params().servo_max = 2000;
        srv.channel(1).params().servo_trim = 1400;
        srv.params().rc_fs_mask = 1 << 3;
        srv.enable_aux_servos();
        inputs.pulse[2] = 1234;
        inputs.angle[3] = true;
        inputs.norm[3] = 0.0f; // centred
        EXPECT_DOUBLE_EQ(cycle(srv, 0), 1234.0);
        EXPECT_DOUBLE_EQ(board.timers.pwm_high_us(1), 1400.0) << "centred input: the output's trim";
        // The upper span runs from trim 1400 to 2000, so the result is 1400 + 0.5 × 600 = 1700.
        inputs.norm[3] = 0.5f;
        EXPECT_DOUBLE_EQ(cycle(srv, 1), 1700.0) << "half way up its own upper span";
        // Input lost: the last value, or trim in radio failsafe when masked.
        inputs.valid = false;
        EXPECT_DOUBLE_EQ(cycle(srv, 1), 1700.0);
        inputs.failsafe = true;
        EXPECT_DOUBLE_EQ(cycle(srv, 1), 1400.0);
        // The input still says 0.5, which would be 1700, so 1400 shows that the output holds what
        // failsafe last gave it and does not follow the lost input.
        srv.params().rc_fs_mask = 0;
        EXPECT_DOUBLE_EQ(cycle(srv, 1), 1400.0) << "unmasked: holds the last value";
    });
}

TEST_F(SrvFixture, AHeldServoPulseIgnoresInputJitter)
{
    run([&](SRV_Channels &srv) {
        srv.channel(0).params().function = F::k_rcin1;
        srv.enable_aux_servos();
        inputs.pulse[0] = 1500;
        EXPECT_DOUBLE_EQ(cycle(srv, 0), 1500.0);
        // A servo command: it holds its pulse until the pilot moves.
        srv.channel(0).hold_small_changes = true;
        srv.set_output_pwm(F::k_rcin1, 1900);
        inputs.pulse[0] = 1508; // jitter inside the 10 µs dead zone
        EXPECT_DOUBLE_EQ(cycle(srv, 0), 1900.0);
        // This is 20 µs from 1500 and 12 from 1508, so the move exceeds the dead zone whichever of
        // the two it is measured from. The output follows the input again and the hold flag clears
        // itself.
        inputs.pulse[0] = 1520; // the pilot moves the stick
        EXPECT_DOUBLE_EQ(cycle(srv, 0), 1520.0);
        EXPECT_FALSE(srv.channel(0).hold_small_changes);
    });
}

TEST_F(SrvFixture, DefaultAssignmentsAndScalingThatStays)
{
    run([&](SRV_Channels &srv) {
        srv.channel(5).params().function = F::k_mainsail_sheet;
        srv.enable_aux_servos();
        // Output indexes start at 0, so 5 is output 6. The refusal must leave its function as it
        // was, which the next check confirms.
        EXPECT_FALSE(srv.set_aux_channel_default(F::k_motor1, 5))
            << "output 6 carries another function";
        EXPECT_EQ(srv.channel_function(5), F::k_mainsail_sheet);
        EXPECT_TRUE(srv.set_aux_channel_default(F::k_motor1, 6));
        EXPECT_EQ(srv.channel_function(6), F::k_motor1);
        EXPECT_TRUE(srv.function_assigned(F::k_motor1));
        // True here means that the function has an output somewhere; output 7 itself is left
        // unassigned.
        EXPECT_TRUE(srv.set_aux_channel_default(F::k_motor1, 7)) << "already assigned elsewhere";
        EXPECT_EQ(srv.channel_function(7), F::k_none);
        uint8_t chan = 0;
        ASSERT_TRUE(srv.find_channel(F::k_motor1, chan));
        EXPECT_EQ(chan, 6);
        EXPECT_EQ(srv.channel_function(16), 0) << "beyond the outputs";

        // Scaling, once fixed, survives a change of function at run time.
        srv.channel(3).params().function = F::k_steering; // angle 4500
        srv.enable_aux_servos();
        srv.channel(3).params().function = 2; // would be range 100 on a fresh output
        // This second call finds the scaling already fixed and leaves the angle of 4500. Lookup by
        // function does follow the change, as the masks below show: function 2 has bit 3 and
        // steering has none.
        srv.enable_aux_servos();
        EXPECT_TRUE(srv.channel(3).scale_is_angle());
        EXPECT_EQ(srv.channel(3).scale_high(), 4500);
        EXPECT_EQ(srv.get_output_channel_mask(2), 1u << 3);
        EXPECT_EQ(srv.get_output_channel_mask(F::k_steering), 0u);
    });
}

TEST_F(SrvFixture, DigitalOutputsGetTheDigitalRange)
{
    run([&](SRV_Channels &srv) {
        // The first mask marks outputs 0 and 1 as digital, the second names the reversible one
        // among them. Both run from 1000 to 2000, but trim is the bottom, 1000, for output 0 and
        // the middle, 1500, for output 1.
        srv.set_digital_outputs(0b0011, 0b0010);
        EXPECT_EQ(srv.channel(0).get_output_min(), 1000);
        EXPECT_EQ(srv.channel(0).get_output_max(), 2000);
        EXPECT_EQ(srv.channel(0).get_trim(), 1000);
        EXPECT_EQ(srv.channel(1).get_trim(), 1500) << "reversible";
        EXPECT_EQ(srv.channel(2).get_output_min(), 1100) << "not digital";
        EXPECT_EQ(srv.get_digital_mask(), 0b0011u);
    });
}

} // namespace
