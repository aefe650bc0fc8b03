// Relays and the servo and relay events on the simulated board: the
// board's GPIO driver switches the pads, the real output driver and the
// timers' waveform model carry the servo pulses, and the pads' wire levels
// are watched with the virtual time of each edge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_port/GPIO.hpp"
#include "hal/StatusTextSink.hpp"
#include "io/relay/HK_Relay.hpp"
#include "io/relay/HK_ServoRelayEvents.hpp"
#include "platform/stm32/host/PadHardware.hpp"
#include "tests/board_port/BusFixture.hpp"
#include "tests/board_port/OutputFixture.hpp"

namespace {

using F = SRV_Channel::Aux_servo_function_t;
const stm32::ioline_t PB3 = stm32::PAL_LINE(stm32::PORT_B, 3); // GPIO 0
const stm32::ioline_t PA0 = stm32::PAL_LINE(stm32::PORT_A, 0); // GPIO 58
const stm32::ioline_t PB1 = stm32::PAL_LINE(stm32::PORT_B, 1); // GPIO 50, servo output 1

// Every level change of a pad with its virtual time.
struct EdgeLog : stm32::PadObserver {
    struct Edge {
        uint8_t level;
        uint64_t t_us;
    };
    stm32::ioline_t line;
    std::vector<Edge> edges;
    // The pad model is given a pointer to this object, so the log must stay alive while pads can
    // change and has to be taken off the list when it is destroyed.
    explicit EdgeLog(stm32::ioline_t l) : line(l) { stm32::PadHardware::watch(this); }
    ~EdgeLog() { stm32::PadHardware::unwatch(this); }
    void pad_changed(stm32::ioline_t l, uint8_t level) override
    {
        // Observers hear about every pad, so other lines are filtered out here.
        if (l == line) {
            edges.push_back({level, HK_HostKernel::now_us()});
        }
    }
};

// Status texts as "severity text", for example "6 ServoRelayEvent: ...". A test that runs several
// cases has to clear them between cases.
std::vector<std::string> g_texts;
void record_text(uint8_t severity, const char *text)
{
    g_texts.push_back(std::to_string(severity) + " " + text);
}

// Runs a test body on the simulated board with fresh outputs, relays and events each time. run()
// builds the objects, lets the test adjust their settings, starts them and then calls the body;
// run_tasks() moves time on from there.
class RelayFixture : public ::testing::Test {
public:
    // Refers to objects that are local to run(), so a Rig must not be kept after the body returns.
    struct Rig {
        SRV_Channels &srv;
        HK_Relay &relay;
        HK_ServoRelayEvents &events;
    };

protected:
    hk_test::FreshBoard fresh; // before the board's models attach to the pads
    OutputFixture board;
    hk_test::RecordingServices port;
    // Declared after port because its constructor takes it.
    ChibiOS::GPIO gpio{port};

    void SetUp() override
    {
        g_texts.clear();
        HK_HAL::StatusTextSink::set(record_text);
    }
    // The sink is shared by the whole program, so it is taken away again before other tests run.
    void TearDown() override { HK_HAL::StatusTextSink::set(nullptr); }

    // setup adjusts the outputs and relays before their start-up; body
    // runs on the simulated CPU afterwards.
    void run(const std::function<void(Rig &)> &setup, const std::function<void(Rig &)> &body)
    {
        ASSERT_TRUE(board.run({false, false, 30000000}, [&] {
            SRV_Channels srv;
            srv.set_rcout(board.rcout.get());
            board.rcout->force_safety_off();
            HK_Relay relay;
            relay.set_gpio(&gpio);
            // Built last because it refers to the outputs and relays; it is also destroyed first.
            HK_ServoRelayEvents events(srv, relay);
            Rig rig{srv, relay, events};
            // Has to come before the start-up calls below, because relay.init() applies the pins,
            // functions and default states set here.
            setup(rig);
            gpio.init();
            srv.enable_aux_servos();
            relay.init();
            body(rig);
        }));
    }
    // The vehicle's 50 Hz task for ms: events, then the output cycle.
    static void run_tasks(Rig &r, uint32_t ms)
    {
        // Time moves in 20 ms steps, so ms is in effect rounded up to a multiple of 20. The first
        // cycle runs at once, before any sleep.
        for (uint32_t t = 0; t < ms; t += 20) {
            // Events go first so that a servo change they make reaches the output in the same
            // cycle.
            r.events.update_events();
            r.srv.calc_pwm();
            // The channel writes between cork and push are held back and go out together.
            r.srv.cork();
            r.srv.output_ch_all();
            r.srv.push();
            OutputFixture::sleep_ms(20);
        }
    }
};

const auto NO_SETUP = [](RelayFixture::Rig &) {};

// Makes a relay one that answers to its number. Call it from setup, so that relay.init() sees the
// function and the pin.
void generic_relay(HK_Relay &relay, uint8_t instance, int16_t pin)
{
    relay.params(instance).function = HK_Relay_Params::RELAY;
    relay.params(instance).pin = pin;
}

TEST_F(RelayFixture, RepeatedRelayTogglesEveryHalfPeriod)
{
    EdgeLog log(PB3);
    run([](Rig &r) { generic_relay(r.relay, 0, 0); },
        [&](Rig &r) {
            OutputFixture::sleep_ms(5);
            // Forgets edges from the start-up, so that the six counted below come from the repeat
            // alone.
            log.edges.clear();
            const uint64_t start_us = HK_HostKernel::now_us();
            // Three repeats of 1000 ms are six toggles, at 0, 500, 1000, 1500, 2000 and 2500 ms.
            // Running for 4000 ms also shows that no seventh follows.
            ASSERT_TRUE(r.events.do_repeat_relay(0, 3, 1000));
            run_tasks(r, 4000);
            ASSERT_EQ(log.edges.size(), 6u);
            EXPECT_EQ(log.edges[0].t_us, start_us) << "the first toggle at once";
            for (size_t i = 1; i < log.edges.size(); i++) {
                SCOPED_TRACE(i);
                EXPECT_NE(log.edges[i].level, log.edges[i - 1].level);
                const uint64_t gap_us = log.edges[i].t_us - log.edges[i - 1].t_us;
                // A toggle happens in the first task at or after its due time, so a gap can be up
                // to one 20 ms cycle longer than 500 ms but never shorter.
                EXPECT_GE(gap_us, 500000u);
                EXPECT_LT(gap_us, 520000u) << "within one task period of 500 ms";
            }
            EXPECT_EQ(log.edges.back().level, 0u)
                << "an even number of toggles ends where it began";
        });
}

TEST_F(RelayFixture, NegativeRelayCountRepeatsUntilAnotherCommand)
{
    EdgeLog log(PB3);
    run([](Rig &r) { generic_relay(r.relay, 0, 0); },
        [&](Rig &r) {
            ASSERT_TRUE(r.events.do_repeat_relay(0, -1, 200));
            run_tasks(r, 2000);
            // A 200 ms period toggles every 100 ms, which makes about 20 edges in 2 s; one is
            // allowed to be missing at the end.
            EXPECT_GE(log.edges.size(), 19u);
            ASSERT_TRUE(r.events.do_set_relay(0, 1));
            // Taken after the set command, since that command may itself cause an edge.
            const size_t after_set = log.edges.size();
            run_tasks(r, 1000);
            EXPECT_EQ(log.edges.size(), after_set) << "the set cancels the repeat";
            EXPECT_TRUE(r.relay.get(0));
            EXPECT_FALSE(r.events.do_repeat_relay(1, 3, 1000)) << "relay 2 is not enabled";
        });
}

TEST_F(RelayFixture, RepeatedServoAlternatesWithTrim)
{
    run([](Rig &) {},
        [&](Rig &r) {
            // Output 5 is timer channel 4 below, as commands count from 1 and the timers from 0.
            ASSERT_TRUE(r.events.do_repeat_servo(5, 1900, 2, 2000));
            struct Sample {
                uint32_t at_ms;
                double pulse_us;
            };
            // Each half period lasts 1000 ms, so the samples fall in the middle of the halves. The
            // one at 5000 ms comes after both repeats and must still show the trim.
            const Sample samples[] = {
                {500, 1900.0}, {1500, 1500.0}, {2500, 1900.0}, {3500, 1500.0}, {5000, 1500.0}};
            uint32_t now_ms = 0;
            for (const Sample &s : samples) {
                SCOPED_TRACE(s.at_ms);
                // Runs just the time since the last sample, because the times in the table count
                // from the command.
                run_tasks(r, s.at_ms - now_ms);
                now_ms = s.at_ms;
                EXPECT_DOUBLE_EQ(board.timers.pwm_high_us(4), s.pulse_us);
            }
        });
}

TEST_F(RelayFixture, ServoCommandsByTheOutputsFunction)
{
    struct Case {
        uint8_t output;
        int16_t function;
        uint16_t pulse_us;
        bool accepted;
        double pin_us; // on the output's pin; unchecked when refused
        const char *text;
    };
    // Mapped outputs turn 1000 to 2000 µs into 1100 to 1900 µs: 1250 gives 1100 + 250 * 0.8 =
    // 1300, and 900 is held at 1100. The other accepted functions pass the pulse on unchanged.
    // Outputs 0 and 17 are refused without a text, while an output in use is refused with one.
    const Case cases[] = {
        {3, F::k_none, 1234, true, 1234.0, nullptr},
        {3, F::k_rcin1 + 2, 1800, true, 1800.0, nullptr},
        {3, 28, 1111, true, 1111.0, nullptr},
        {3, F::k_rcin1_mapped, 2000, true, 1900.0, nullptr},
        {3, F::k_rcin1_mapped, 1250, true, 1300.0, nullptr},
        {3, F::k_rcin1_mapped, 900, true, 1100.0, nullptr},
        {3, F::k_throttle, 1800, false, 0.0, "6 ServoRelayEvent: Channel 3 is already in use"},
        {3, F::k_steering, 1800, false, 0.0, "6 ServoRelayEvent: Channel 3 is already in use"},
        {0, F::k_none, 1500, false, 0.0, nullptr},
        {17, F::k_none, 1500, false, 0.0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.output) + " function " + std::to_string(c.function));
        g_texts.clear();
        // Channel index 2 is output 3, the one that the cases with a valid number use.
        run([&](Rig &r) { r.srv.channel(2).params().function = c.function; },
            [&](Rig &r) {
                EXPECT_EQ(r.events.do_set_servo(c.output, c.pulse_us), c.accepted);
                // Three task cycles, which gives the new pulse time to reach the timer.
                run_tasks(r, 60);
                if (c.accepted) {
                    EXPECT_DOUBLE_EQ(board.timers.pwm_high_us(2), c.pin_us);
                }
            });
        if (c.text != nullptr) {
            ASSERT_EQ(g_texts.size(), 1u);
            EXPECT_EQ(g_texts[0], c.text);
        } else {
            EXPECT_TRUE(g_texts.empty());
        }
    }
}

TEST_F(RelayFixture, StartUpStateFollowsTheDefault)
{
    struct Case {
        int8_t function;
        int8_t default_state;
        bool level_before;
        bool level_after;
    };
    // The default state applies to generic relays: a camera relay starts off even when its default
    // is ON. A relay without a function leaves its pad as it was, although its default is OFF.
    const Case cases[] = {
        {HK_Relay_Params::RELAY, HK_Relay_Params::OFF, true, false},
        {HK_Relay_Params::RELAY, HK_Relay_Params::ON, false, true},
        {HK_Relay_Params::RELAY, HK_Relay_Params::NO_CHANGE, true, true},
        {HK_Relay_Params::RELAY, HK_Relay_Params::NO_CHANGE, false, false},
        {HK_Relay_Params::CAMERA, HK_Relay_Params::ON, true, false},
        {HK_Relay_Params::NONE, HK_Relay_Params::OFF, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.function) + "/" + std::to_string(c.default_state) + "/" +
                     std::to_string(c.level_before));
        run(
            [&](Rig &r) {
                r.relay.params(0).function = c.function;
                r.relay.params(0).pin = 58;
                r.relay.params(0).default_state = c.default_state;
                // The driver is started early so that the pad can be given its old level. run()
                // starts it a second time, and the cases without a change rely on that level
                // surviving.
                gpio.init();
                gpio.pinMode(58, 1);
                gpio.write(58, c.level_before ? 1 : 0);
            },
            [&](Rig &) {
                EXPECT_EQ(stm32::PadHardware::wire_level(PA0), c.level_after ? 1u : 0u);
            });
    }
}

TEST_F(RelayFixture, OnlyGenericRelaysAnswerTheirNumber)
{
    EdgeLog log(PA0);
    run(
        [](Rig &r) {
            r.relay.params(0).function = HK_Relay_Params::BRUSHED_REVERSE_1;
            r.relay.params(0).pin = 58;
            generic_relay(r.relay, 1, 0);
        },
        [&](Rig &r) {
            // The cast selects the call that takes a relay number; passing a function constant
            // selects the one that takes a function.
            EXPECT_FALSE(r.relay.enabled(uint8_t(0)));
            EXPECT_TRUE(r.relay.enabled(HK_Relay_Params::BRUSHED_REVERSE_1));
            EXPECT_FALSE(r.relay.enabled(HK_Relay_Params::BRUSHED_REVERSE_2));
            // Relay 0 has a pin but drives a motor direction, so setting it by number must leave
            // the pad low.
            r.relay.set(uint8_t(0), true);
            EXPECT_EQ(stm32::PadHardware::wire_level(PA0), 0u) << "not a generic relay";
            EXPECT_FALSE(r.events.do_set_relay(0, 1));
            r.relay.set(HK_Relay_Params::BRUSHED_REVERSE_1, true);
            EXPECT_EQ(stm32::PadHardware::wire_level(PA0), 1u);
            // Repeats the state already set; the single edge expected below is the one from the
            // first call.
            r.relay.set(HK_Relay_Params::BRUSHED_REVERSE_1, true);
            EXPECT_TRUE(r.relay.get(0));
            EXPECT_EQ(log.edges.size(), 1u) << "setting the state it has switches nothing";
            // The relay is still off here, so the toggle turns it on and PB3 goes high.
            ASSERT_TRUE(r.events.do_set_relay(1, 7)) << "any other state toggles";
            EXPECT_EQ(stm32::PadHardware::wire_level(PB3), 1u);
            EXPECT_FALSE(r.relay.get(6));
        });
}

TEST_F(RelayFixture, ArmingChecksTheRelayPins)
{
    struct Relay {
        int8_t function;
        int16_t pin;
    };
    struct Case {
        Relay relays[3];
        uint32_t gpio_outputs; // bit n: servo output n (1-based) is a GPIO
        const char *text;      // null: passes
    };
    // A pin shared with a relay whose function is 0 is no conflict, and neither are two relays
    // without a pin. Numbers such as 1003 are hardpoints and pass without a GPIO, but 999 and 1016
    // lie just outside their range. Pin 50 needs its servo output to be set as a GPIO. 306 must
    // fail even then, although its low 8 bits are 50.
    const Case cases[] = {
        {{{1, 0}, {1, 58}, {0, -1}}, 0, nullptr},
        {{{1, -1}, {4, -1}, {0, -1}}, 0, nullptr},
        {{{1, 1003}, {1, 1004}, {0, -1}}, 0, nullptr},
        {{{1, 1003}, {5, 1003}, {0, -1}}, 0, "pin conflict RELAY1_PIN = RELAY2_PIN"},
        {{{1, 0}, {0, 58}, {1, 0}}, 0, "pin conflict RELAY1_PIN = RELAY3_PIN"},
        {{{1, 0}, {0, 0}, {0, -1}}, 0, nullptr},
        {{{1, 50}, {0, -1}, {0, -1}}, 0, "RELAY1_PIN=50, set SERVO1_FUNCTION=-1"},
        {{{1, 50}, {0, -1}, {0, -1}}, 1u << 1, nullptr},
        {{{0, -1}, {1, 49}, {0, -1}}, 0, "RELAY2_PIN=49 invalid"},
        {{{1, 306}, {0, -1}, {0, -1}}, 1u << 1, "RELAY1_PIN=306 invalid"},
        {{{1, 999}, {0, -1}, {0, -1}}, 0, "RELAY1_PIN=999 invalid"},
        {{{1, 1016}, {0, -1}, {0, -1}}, 0, "RELAY1_PIN=1016 invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "passes");
        // Set before run(), because gpio refers to port and the pins are checked inside the run.
        port.gpio_outputs = c.gpio_outputs;
        run(
            [&](Rig &r) {
                for (uint8_t i = 0; i < 3; i++) {
                    r.relay.params(i).function = c.relays[i].function;
                    r.relay.params(i).pin = c.relays[i].pin;
                }
            },
            [&](Rig &r) {
                char buf[64] = {};
                EXPECT_EQ(r.relay.arming_checks(sizeof(buf), buf), c.text == nullptr);
                if (c.text != nullptr) {
                    EXPECT_STREQ(buf, c.text);
                }
            });
    }
}

TEST_F(RelayFixture, AnOutOfRangePinSwitchesNothing)
{
    // 306 as an 8-bit GPIO number would be 50: servo output 1's pin.
    EdgeLog log(PB1);
    // Makes pin 50 usable as a GPIO, so that a pin number cut down to 8 bits would really switch
    // the pad and be noticed.
    port.gpio_outputs = 1u << 1; // bit n: servo output n (1-based)
    run([](Rig &r) { generic_relay(r.relay, 0, 306); },
        [&](Rig &r) {
            // Drives the pad low as an output first and then clears the log, so that any later
            // edge must come from the relay calls.
            gpio.pinMode(50, 1);
            gpio.write(50, 0);
            log.edges.clear();
            EXPECT_FALSE(r.relay.enabled(uint8_t(0)));
            r.relay.set(uint8_t(0), true);
            // Setting by function has to skip the bad pin as well, not just setting by number.
            r.relay.set(HK_Relay_Params::RELAY, true);
            EXPECT_FALSE(r.relay.get(0));
            EXPECT_TRUE(log.edges.empty());
        });
}

TEST_F(RelayFixture, HardpointsAreStoredAndResentRoundRobin)
{
    run(
        [](Rig &r) {
            // Pins from 1000 up name hardpoints: 1003 is sent as id 3 and 1010 as id 10.
            generic_relay(r.relay, 0, 1003);
            generic_relay(r.relay, 1, 1010);
            r.relay.params(1).default_state = HK_Relay_Params::ON;
        },
        [&](Rig &r) {
            // The index is kept between calls and tells populate_next_command where to go on; a
            // fresh one each time would break the rotation.
            uint8_t index = 0, id = 0;
            uint16_t command = 0;
            struct Step {
                uint8_t id;
                uint16_t command;
            };
            // With two hardpoints in use, the third call comes back to the first. The command is
            // the stored state: 0 for relay 1 and 1 for relay 2, whose default is ON.
            const Step steps[] = {{3, 0}, {10, 1}, {3, 0}};
            for (const Step &s : steps) {
                ASSERT_TRUE(r.relay.populate_next_command(index, id, command));
                EXPECT_EQ(id, s.id);
                EXPECT_EQ(command, s.command);
            }
            r.relay.set(uint8_t(0), true);
            EXPECT_TRUE(r.relay.get(0)) << "reads the stored value";
            // The last step sent id 3, so this call gives id 10 and the next one returns to id 3
            // with its new state.
            ASSERT_TRUE(r.relay.populate_next_command(index, id, command));
            ASSERT_TRUE(r.relay.populate_next_command(index, id, command));
            EXPECT_EQ(id, 3u);
            EXPECT_EQ(command, 1u);
        });
}

TEST_F(RelayFixture, NoHardpointInUseSendsNothing)
{
    run(NO_SETUP, [&](Rig &r) {
        // Starts from a value other than 0, so that a reset of the index would show when nothing
        // is found.
        uint8_t index = 5, id = 0;
        uint16_t command = 0;
        EXPECT_FALSE(r.relay.populate_next_command(index, id, command));
        EXPECT_EQ(index, 5u);
    });
}

} // namespace
