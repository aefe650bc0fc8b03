// The motor and sail mixer, measured on the simulated board's pins through
// the output functions and the real output driver (outputs 1100..1900 µs,
// trim 1500).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "io/srv/SRV_Channels.hpp"
#include "platform/stm32/Pal.hpp"
#include "sim/world/ActuatorReader.hpp"
#include "tests/board_port/OutputFixture.hpp"
#include "vehicle/HK_MotorsUGV.hpp"

namespace {

using F = SRV_Channel::Aux_servo_function_t;

// The direction relay of the throttle (function 5) on GPIO 58 (PA0), as
// a relay there would drive it.
const stm32::ioline_t PA0 = stm32::PAL_LINE(stm32::PORT_A, 0);

struct FakeMotorServices : HK_MotorsUGV_Services {
    bool armed = false;
    bool direction_relay = false;
    bool soft_armed() override { return armed; }
    bool relays_present() override { return direction_relay; }
    bool relay_function_enabled(uint8_t function) override
    {
        return direction_relay && function == 5;
    }
    void set_relay_function(uint8_t function, bool on) override
    {
        if (direction_relay && function == 5) {
            stm32::palSetLineMode(PA0, stm32::PAL_MODE_OUTPUT_PUSHPULL);
            stm32::palWriteLine(PA0, on ? 1 : 0);
        }
    }
};

class MixerFixture : public ::testing::Test {
protected:
    OutputFixture board;
    FakeMotorServices services;

    struct Rig {
        SRV_Channels &srv;
        HK_MotorsUGV &motors;
    };

    // functions[i] goes on output i; params adjusts MOT_ before init.
    void run(std::initializer_list<int16_t> functions,
             const std::function<void(HK_MotorsUGV::Params &)> &params,
             const std::function<void(Rig &)> &body, uint8_t frame_type = 0)
    {
        ASSERT_TRUE(board.run({false, false, 30000000}, [&] {
            SRV_Channels srv;
            srv.set_rcout(board.rcout.get());
            board.rcout->force_safety_off();
            uint8_t i = 0;
            for (int16_t f : functions) {
                srv.channel(i++).params().function = f;
            }
            srv.enable_aux_servos();
            HK_MotorsUGV motors(srv, services);
            params(motors.params());
            motors.init(frame_type, board.rcout.get());
            Rig rig{srv, motors};
            body(rig);
        }));
    }
    double pin(uint8_t chan) const { return board.timers.pwm_high_us(chan); }
    // One loop of the mixer, then time for the pulse to reach the pin.
    static void loop(HK_MotorsUGV &m, float speed_m_s = 0.0f, float dt_s = 0.02f)
    {
        m.output(true, speed_m_s, dt_s);
        OutputFixture::sleep_ms(25);
    }
};

const auto DEFAULTS = [](HK_MotorsUGV::Params &) {};
constexpr uint8_t ALL_LIMITS = HK_MotorsUGV::LIMIT_STEER_LEFT | HK_MotorsUGV::LIMIT_STEER_RIGHT |
                               HK_MotorsUGV::LIMIT_THROTTLE_LOWER |
                               HK_MotorsUGV::LIMIT_THROTTLE_UPPER;

TEST_F(MixerFixture, DisarmedTheSteeringFollowsAndTheThrottleRests)
{
    struct Case {
        int8_t safe_disarm;
        double throttle_pin_us;
    };
    const Case cases[] = {{0, 1500.0}, {1, 0.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.safe_disarm));
        run(
            {F::k_steering, F::k_none, F::k_throttle},
            [&](HK_MotorsUGV::Params &p) { p.safe_disarm = c.safe_disarm; },
            [&](Rig &r) {
                r.motors.set_steering(2250.0f);
                r.motors.set_throttle(80.0f); // not kept while disarmed
                loop(r.motors);
                EXPECT_DOUBLE_EQ(pin(0), 1700.0);
                EXPECT_DOUBLE_EQ(pin(2), c.throttle_pin_us);
                EXPECT_EQ(r.motors.limit_flags(), ALL_LIMITS);
                EXPECT_EQ(r.motors.get_throttle(), 0.0f);
            });
    }
}

TEST_F(MixerFixture, SkidSteeringMixesAndPrioritises)
{
    struct Case {
        float asym, mix, steering, throttle;
        double left_us, right_us;
        const char *what;
    };
    const Case cases[] = {
        {2.0f, 0.5f, 4500.0f, 0.0f, 1700.0, 1100.0, "asymmetry 2 on the spot: +50 % and -100 %"},
        {1.0f, 1.0f, 4500.0f, 100.0f, 1900.0, 1100.0, "steering first: throttle gives way"},
        {1.0f, 0.0f, 4500.0f, 100.0f, 1900.0, 1900.0, "throttle first: steering gives way"},
        {1.0f, 0.5f, 0.0f, 50.0f, 1700.0, 1700.0, "straight at half throttle"},
        {1.0f, 0.5f, -2250.0f, 0.0f, 1300.0, 1700.0, "half left on the spot"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        services.armed = true;
        run(
            {F::k_throttleLeft, F::k_none, F::k_throttleRight},
            [&](HK_MotorsUGV::Params &p) {
                p.thrust_asymmetry = c.asym;
                p.steering_throttle_mix = c.mix;
                p.slew_rate = 0; // no slew: the mix at once
            },
            [&](Rig &r) {
                ASSERT_TRUE(r.motors.have_skid_steering());
                r.motors.set_steering(c.steering);
                r.motors.set_throttle(c.throttle);
                loop(r.motors);
                EXPECT_DOUBLE_EQ(pin(0), c.left_us);
                EXPECT_DOUBLE_EQ(pin(2), c.right_us);
            });
    }
}

TEST_F(MixerFixture, ThrottleSlewsFromRestAfterArming)
{
    services.armed = true;
    run({F::k_steering, F::k_none, F::k_throttle}, DEFAULTS, [&](Rig &r) {
        // The mode asks for 50 % every loop; at 100 %/s the output rises
        // 2 % per 20 ms loop and reaches it after 0.5 s.
        for (int i = 0; i < 12; i++) {
            r.motors.set_throttle(50.0f);
            loop(r.motors);
        }
        EXPECT_NEAR(pin(2), 1500.0 + 24.0 * 4.0, 1.0);
        EXPECT_TRUE(r.motors.limit_flags() & HK_MotorsUGV::LIMIT_THROTTLE_UPPER);
        for (int i = 0; i < 13; i++) {
            r.motors.set_throttle(50.0f);
            loop(r.motors);
        }
        EXPECT_DOUBLE_EQ(pin(2), 1700.0);
        r.motors.set_throttle(50.0f);
        loop(r.motors);
        EXPECT_FALSE(r.motors.limit_flags() & HK_MotorsUGV::LIMIT_THROTTLE_UPPER);
    });
}

// Every output type of the throttle read back by the simulated vehicle's
// motor as its command (-1..1): one-shot ESCs by pulse width (OneShot125
// at an eighth of it), brushed motors by duty at 16 kHz, with the
// direction relay's pad or around 50 %. The ESC range is the vehicle's
// (the throttle output's 1100..1900 µs).
TEST_F(MixerFixture, EveryThrottleOutputTypeDrivesTheSimulatedMotor)
{
    struct Case {
        int8_t pwm_type;
        float throttle_pct;
        double motor; // the ESC's or motor driver's command
    };
    const Case cases[] = {
        {HK_MotorsUGV::PWM_TYPE_ONESHOT, 50.0f, 0.5},
        {HK_MotorsUGV::PWM_TYPE_ONESHOT, -100.0f, -1.0},
        {HK_MotorsUGV::PWM_TYPE_ONESHOT125, 50.0f, 0.5},
        {HK_MotorsUGV::PWM_TYPE_ONESHOT125, -25.0f, -0.25},
        {HK_MotorsUGV::PWM_TYPE_ONESHOT125, 0.0f, 0.0},
        {HK_MotorsUGV::PWM_TYPE_BRUSHED_BIPOLAR, 50.0f, 0.5},
        {HK_MotorsUGV::PWM_TYPE_BRUSHED_BIPOLAR, -75.0f, -0.75},
        {HK_MotorsUGV::PWM_TYPE_BRUSHED_BIPOLAR, 0.0f, 0.0},
        {HK_MotorsUGV::PWM_TYPE_BRUSHED_WITH_RELAY, 60.0f, 0.6},
        {HK_MotorsUGV::PWM_TYPE_BRUSHED_WITH_RELAY, -40.0f, -0.4},
        {HK_MotorsUGV::PWM_TYPE_BRUSHED_WITH_RELAY, 0.0f, 0.0},
    };
    const sim::ActuatorReader motor(sim::OutputAssignment::defaults_for(sim::Frame::ROVER));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.pwm_type) + " at " + std::to_string(c.throttle_pct));
        services.armed = true;
        services.direction_relay = c.pwm_type == HK_MotorsUGV::PWM_TYPE_BRUSHED_WITH_RELAY;
        run(
            {F::k_steering, F::k_none, F::k_throttle},
            [&](HK_MotorsUGV::Params &p) {
                p.pwm_type = c.pwm_type;
                p.slew_rate = 0;
            },
            [&](Rig &r) {
                // The direction pad is an output, off, where a relay drives it
                // (as the relays' start-up leaves it), else an input.
                stm32::palSetLineMode(PA0, services.direction_relay
                                               ? stm32::PAL_MODE_OUTPUT_PUSHPULL
                                               : stm32::PAL_MODE_INPUT);
                stm32::palWriteLine(PA0, 0);
                HK_HAL::RCOutput::set_esc_scaling(1000, 2000);
                r.srv.set_esc_scaling_for(F::k_throttle);
                r.motors.set_throttle(c.throttle_pct);
                loop(r.motors);
                loop(r.motors);
                EXPECT_NEAR(motor.esc(board.timers, sim::OutputFunction::THROTTLE), c.motor, 0.01);
            });
    }
}

// No pulse on a brushed throttle (the safety switch on, or disarmed with
// MOT_SAFE_DISARM 1) stands the motor still: a bipolar driver gets half
// duty, since none at all would be full reverse.
TEST_F(MixerFixture, WithoutAPulseBrushedMotorsStandStill)
{
    struct Case {
        int8_t pwm_type;
        bool safety_on;
        bool armed;
        int8_t safe_disarm;
        const char *what;
    };
    const Case cases[] = {
        {HK_MotorsUGV::PWM_TYPE_BRUSHED_BIPOLAR, true, true, 0, "bipolar, safety on"},
        {HK_MotorsUGV::PWM_TYPE_BRUSHED_BIPOLAR, false, false, 1, "bipolar, disarmed, no pulses"},
        {HK_MotorsUGV::PWM_TYPE_BRUSHED_WITH_RELAY, true, true, 0, "with relay, safety on"},
        {HK_MotorsUGV::PWM_TYPE_BRUSHED_WITH_RELAY, false, false, 1, "with relay, no pulses"},
    };
    const sim::ActuatorReader motor(sim::OutputAssignment::defaults_for(sim::Frame::ROVER));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        services.armed = c.armed;
        services.direction_relay = c.pwm_type == HK_MotorsUGV::PWM_TYPE_BRUSHED_WITH_RELAY;
        run(
            {F::k_steering, F::k_none, F::k_throttle},
            [&](HK_MotorsUGV::Params &p) {
                p.pwm_type = c.pwm_type;
                p.safe_disarm = c.safe_disarm;
                p.slew_rate = 0;
            },
            [&](Rig &r) {
                // The direction pad is an output, off, where a relay drives it
                // (as the relays' start-up leaves it), else an input.
                stm32::palSetLineMode(PA0, services.direction_relay
                                               ? stm32::PAL_MODE_OUTPUT_PUSHPULL
                                               : stm32::PAL_MODE_INPUT);
                stm32::palWriteLine(PA0, 0);
                HK_HAL::RCOutput::set_esc_scaling(1000, 2000);
                r.srv.set_esc_scaling_for(F::k_throttle);
                if (c.safety_on) {
                    ASSERT_TRUE(board.rcout->force_safety_on());
                }
                r.motors.set_throttle(60.0f);
                loop(r.motors);
                loop(r.motors);
                double duty = -1.0;
                ASSERT_TRUE(board.timers.motor_duty(2, duty));
                EXPECT_NEAR(motor.esc(board.timers, sim::OutputFunction::THROTTLE), 0.0, 0.01)
                    << "duty " << duty;
            });
    }
}

TEST_F(MixerFixture, ThrustShapingAndSteeringScaling)
{
    services.armed = true;
    run(
        {F::k_steering, F::k_none, F::k_throttle},
        [](HK_MotorsUGV::Params &p) {
            p.throttle_min = 10;
            p.slew_rate = 0;
        },
        [&](Rig &r) {
            r.motors.set_throttle(1.0f); // 10 + 0.9 x 1 = 10.9 %
            loop(r.motors);
            EXPECT_DOUBLE_EQ(pin(2), 1543.0);
            r.motors.set_throttle(0.0f);
            loop(r.motors);
            EXPECT_DOUBLE_EQ(pin(2), 1500.0) << "zero stays zero";
            // Above SPD_SCA_BASE (1 m/s) steering scales by base/speed;
            // driving backwards it also changes sign.
            r.motors.set_steering(4000.0f);
            loop(r.motors, 2.0f);
            EXPECT_DOUBLE_EQ(pin(0), 1677.0) << "2000 of 4500: 1500 + 177.8, truncated";
            loop(r.motors, -2.0f);
            EXPECT_DOUBLE_EQ(pin(0), 1322.0) << "-2000 of 4500: 1500 - 177.8, truncated";
            loop(r.motors, 0.5f);
            EXPECT_DOUBLE_EQ(pin(0), 1855.0) << "below the base speed: unscaled, 1500 + 355.6";
            EXPECT_EQ(r.motors.limit_flags() & ALL_LIMITS,
                      HK_MotorsUGV::LIMIT_STEER_LEFT | HK_MotorsUGV::LIMIT_STEER_RIGHT)
                << "unscaled steering without skid steering holds the steering flags";
        });
}

TEST_F(MixerFixture, OmniDemandsBeyondOneScaleUniformly)
{
    services.armed = true;
    // Frame 2: four motors with factors (t, s, l) of (1,-1,-1), (1,-1,1),
    // (1,1,-1), (1,1,1). Full throttle and half right steering: motor 1
    // 0.5, motor 2 0.5, motor 3 1.5, motor 4 1.5 -> scaled by 1/1.5.
    run(
        {F::k_none}, [](HK_MotorsUGV::Params &p) { p.slew_rate = 0; },
        [&](Rig &r) {
            ASSERT_TRUE(r.motors.is_omni());
            r.motors.set_throttle(100.0f);
            r.motors.set_steering(2250.0f);
            loop(r.motors);
            const double expected[4] = {1500.0 + 400.0 / 3.0, 1500.0 + 400.0 / 3.0, 1900.0, 1900.0};
            for (uint8_t i = 0; i < 4; i++) {
                EXPECT_NEAR(pin(i), expected[i], 1.0) << "motor " << int(i + 1);
            }
            EXPECT_EQ(r.motors.limit_flags(), ALL_LIMITS);
        },
        2);
}

TEST_F(MixerFixture, PreArmChecksTheOutputConfiguration)
{
    struct Case {
        std::initializer_list<int16_t> functions;
        bool ok;
    };
    const Case cases[] = {
        {{F::k_steering, F::k_throttle}, true},
        {{F::k_throttleLeft}, false}, // skid pair incomplete
        {{F::k_none}, false},         // nothing to drive
        {{F::k_throttle}, false},     // throttle without steering
        {{F::k_throttleLeft, F::k_throttleRight}, true},
        {{F::k_steering, F::k_mainsail_sheet}, true},
    };
    for (const Case &c : cases) {
        run(c.functions, DEFAULTS, [&](Rig &r) { EXPECT_EQ(r.motors.pre_arm_check(false), c.ok); });
    }
}

TEST_F(MixerFixture, MotorTestPulsesAreChecked)
{
    run({F::k_steering, F::k_none, F::k_throttle}, DEFAULTS, [&](Rig &r) {
        EXPECT_TRUE(r.motors.output_test_pwm(HK_MotorsUGV::MOTOR_TEST_THROTTLE, 1650.0f));
        OutputFixture::sleep_ms(25);
        EXPECT_DOUBLE_EQ(pin(2), 1650.0);
        EXPECT_FALSE(r.motors.output_test_pwm(HK_MotorsUGV::MOTOR_TEST_THROTTLE, NAN));
        EXPECT_FALSE(r.motors.output_test_pwm(HK_MotorsUGV::MOTOR_TEST_THROTTLE, 2300.0f));
        EXPECT_FALSE(r.motors.output_test_pwm(HK_MotorsUGV::MOTOR_TEST_MAINSAIL, 1500.0f));
        EXPECT_TRUE(r.motors.output_test_pct(HK_MotorsUGV::MOTOR_TEST_STEERING, -50.0f));
        OutputFixture::sleep_ms(25);
        EXPECT_DOUBLE_EQ(pin(0), 1300.0) << "steering as percent x 45";
        EXPECT_FALSE(r.motors.output_test_pct(HK_MotorsUGV::motor_test_order(6), 10.0f));
    });
}

} // namespace
