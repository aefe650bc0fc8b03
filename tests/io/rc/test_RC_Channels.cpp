// The set: input from receiver and overrides, override time-outs and
// option 46, auxiliary switches with debounce, start-up functions, the
// mode channel numbers, duplicate options.
#include "ChannelsFixture.hpp"

#include <gtest/gtest.h>

using namespace rc_test;

TEST(RC_Channels, receiver_and_override_input_under_option_bits_0_and_1)
{
    // Bit 0 makes the channels ignore the receiver, bit 1 the overrides. With both set nothing
    // gets through and the channel keeps its initial 0.
    struct Case {
        uint32_t bits;
        bool override_set;
        int16_t expected;
    };
    const Case cases[] = {
        {0, false, 1600},                  // receiver
        {0, true, 1234},                   // override wins
        {1, false, 0},                     // receiver ignored, no override: unchanged
        {1, true, 1234},  {2, true, 1600}, // overrides ignored
        {3, true, 0},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.channels.set_option_bits(c.bits);
        if (c.override_set) {
            // The override has to be set before frame(), because frame() reads the input at once.
            f.channels.set_override(2, 1234);
        }
        f.frame(2, 1600);
        EXPECT_EQ(f.channels.chans[2].get_radio_in(), c.expected)
            << c.bits << " " << c.override_set;
    }
}

TEST(RC_Channels, read_input_needs_a_frame_or_a_pending_override)
{
    Fixture f;
    EXPECT_FALSE(f.channels.read_input());
    // Setting an override leaves one pending input: the next read takes it and returns true, and
    // the one after finds nothing new.
    f.channels.set_override(0, 1700);
    EXPECT_TRUE(f.channels.read_input());
    EXPECT_FALSE(f.channels.read_input());
    // The two sources are tracked apart, so input by override must not make the receiver look
    // present.
    EXPECT_TRUE(f.channels.override_seen());
    EXPECT_FALSE(f.channels.receiver_seen());
}

// A receiver that has fallen silent, its overrides cleared (as the radio
// failsafe does): that is no new input, whether or not an override was set
// before, and the next frame is.
TEST(RC_Channels, clearing_overrides_is_not_input)
{
    for (const bool had_override : {false, true}) {
        Fixture f;
        f.frame(2, 1600);
        if (had_override) {
            f.channels.set_override(2, 1234);
            EXPECT_TRUE(f.channels.read_input());
        }
        // The frame and any override have been taken already, so this shows the silent state
        // before the clearing.
        EXPECT_FALSE(f.channels.read_input()) << had_override;
        f.channels.clear_overrides();
        EXPECT_FALSE(f.channels.read_input()) << had_override;
        f.frame(2, 1550);
        // A remaining override of 1234 would win over the receiver, so reading 1550 also proves
        // that it was cleared.
        EXPECT_EQ(f.channels.chans[2].get_radio_in(), 1550) << had_override;
    }
}

TEST(RC_Channels, override_time_out)
{
    // An override holds while its age is below the time-out, so 0.5 s still holds at 499 ms and
    // ends at 500 ms. 0.0004 s is less than one millisecond and acts like 0, which ends an
    // override at once. With -1 it is still active after 1000 s.
    struct Case {
        float timeout_s;
        uint32_t after_ms;
        bool active;
    };
    const Case cases[] = {
        {3.0f, 2999, true},     {3.0f, 3000, false}, {0.0f, 0, false},   {0.0004f, 0, false},
        {-1.0f, 1000000, true}, {0.5f, 499, true},   {0.5f, 500, false},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.channels.set_override_time(c.timeout_s);
        f.channels.set_override(4, 1300);
        f.advance_ms(c.after_ms);
        // The mask must be exactly channel 4's bit to count as active, so a stray bit elsewhere
        // fails the active cases.
        EXPECT_EQ(f.channels.get_override_mask() == (1u << 4), c.active)
            << c.timeout_s << " " << c.after_ms;
    }
}

TEST(RC_Channels, overrides_outside_the_channels_are_ignored)
{
    Fixture f;
    // Index 16 is the first one past the sixteen channels. A refused override must not leave a
    // pending input either.
    f.channels.set_override(16, 1500);
    f.channels.set_override(200, 1500);
    EXPECT_EQ(f.channels.get_override_mask(), 0);
    EXPECT_FALSE(f.channels.read_input());
}

TEST(RC_Channels, option_46_low_drops_every_override_and_refuses_new_ones)
{
    Fixture f;
    set_param(f.channels.chans[6], "OPTION", 46);
    // The switch starts HIGH, and overrides are accepted without any switch reading so far.
    f.frame(6, 1900);
    f.channels.set_override(1, 1400);
    f.channels.set_override(3, 1600);
    ASSERT_EQ(f.channels.get_override_mask(), (1u << 1) | (1u << 3));
    f.frame(6, 1000);
    // The first reading only starts the debounce. The second one, 250 ms later, is past the 200 ms
    // limit and lets the function run.
    f.channels.read_aux_all();
    f.advance_ms(250);
    f.frame(6, 1000);
    f.channels.read_aux_all();
    EXPECT_FALSE(f.channels.overrides_allowed());
    EXPECT_EQ(f.channels.get_override_mask(), 0);
    // With the switch LOW a new override is refused outright, not stored for later.
    f.channels.set_override(1, 1400);
    EXPECT_EQ(f.channels.get_override_mask(), 0);
    f.frame(6, 1900);
    f.channels.read_aux_all();
    f.advance_ms(250);
    f.channels.read_aux_all();
    f.channels.set_override(1, 1400);
    // Only the override just set is present. The earlier one on channel 3 does not return when
    // overrides are allowed again.
    EXPECT_EQ(f.channels.get_override_mask(), 1u << 1);
}

TEST(RC_Channels, a_switch_fires_after_200_ms_held_and_never_for_a_blip)
{
    // Times count from the start of the steps, and each step delivers a frame and reads the
    // switches once.
    struct Step {
        uint32_t at_ms;
        uint16_t pulse;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        size_t fires;
    };
    // Held from 0 ms, the switch fires at the 200 ms step and not again at 300 or 900. The blip
    // goes back at 150 ms, before the limit. 2300 and 700 lie outside the readable pulses, so they
    // neither move the switch nor start a debounce.
    const Case cases[] = {
        {"held", {{0, 1900}, {100, 1900}, {199, 1900}, {200, 1900}, {300, 1900}, {900, 1900}}, 1},
        {"150 ms blip", {{0, 1900}, {100, 1900}, {150, 1000}, {250, 1000}, {350, 1000}}, 0},
        {"out of range keeps the position", {{0, 1000}, {100, 2300}, {200, 700}, {400, 1000}}, 0},
        {"middle pauses nothing", {{0, 1500}, {250, 1500}}, 0},
    };
    for (const Case &c : cases) {
        Fixture f;
        set_param(f.channels.chans[6], "OPTION", 164); // logging pause
        // The option was set after the fixture had run init(), so init() runs again to carry out
        // its start-up function.
        f.channels.init();
        // The switch has been LOW a while: its first reading takes 200 ms.
        f.frame(6, 1000);
        f.channels.read_aux_all();
        f.advance_ms(200);
        f.channels.read_aux_all();
        ASSERT_EQ(f.targets.calls.size(), 2u); // start-up and the first reading
        // From here on only calls caused by the steps are counted.
        f.targets.calls.clear();
        f.advance_ms(1000);
        uint32_t now = 0;
        for (const Step &s : c.steps) {
            // The difference is unsigned, so steps must be listed in rising time order or it would
            // wrap to a huge advance.
            f.advance_ms(s.at_ms - now);
            now = s.at_ms;
            f.frame(6, s.pulse);
            f.channels.read_aux_all();
        }
        EXPECT_EQ(f.targets.calls.size(), c.fires) << c.what;
    }
}

TEST(RC_Channels, switches_are_not_read_without_valid_input)
{
    Fixture f;
    set_param(f.channels.chans[5], "OPTION", 28);
    // The pulse is in range and held long enough to fire, so only the missing valid input can keep
    // the switch quiet.
    f.channels.valid = false;
    f.frame(5, 1900);
    f.channels.read_aux_all();
    f.advance_ms(300);
    f.channels.read_aux_all();
    EXPECT_TRUE(f.targets.calls.empty());
    f.channels.valid = true;
    // Once input is valid the switch goes through a reading, a wait and a second reading, and the
    // relay is called exactly once in all.
    f.channels.read_aux_all();
    f.advance_ms(300);
    f.channels.read_aux_all();
    EXPECT_EQ(f.targets.calls, std::vector<std::string>{"relay0 on"});
}

TEST(RC_Channels, start_up_functions_and_their_texts)
{
    // A null text means that init() must stay silent. In the failure text RC7 is channel index 6
    // counted from one.
    struct Case {
        int option;
        const char *text;
        size_t calls;
    };
    const Case cases[] = {
        {164, nullptr, 1},                             // run at start-up: resume (switch LOW)
        {28, nullptr, 0},                              // relay: nothing at start-up
        {102, "Failed to init: RC7_OPTION: 102\n", 0}, // camera mode toggle is in neither list
        {15, "Invalid channel option (15)", 0},        // run at start-up, has no handler
    };
    for (const Case &c : cases) {
        Fixture f;
        set_param(f.channels.chans[6], "OPTION", c.option);
        // The fixture's own init() has already run, so calls and texts are emptied to leave only
        // those of the second init().
        f.targets.calls.clear();
        texts().clear();
        f.channels.init();
        EXPECT_EQ(f.targets.calls.size(), c.calls) << c.option;
        if (c.text != nullptr) {
            // The count is asserted first, because indexing an empty list would be undefined.
            ASSERT_EQ(texts().size(), 1u) << c.option;
            EXPECT_EQ(texts()[0], c.text);
        } else {
            EXPECT_TRUE(texts().empty()) << c.option;
        }
    }
}

TEST(RC_Channels, absent_targets_report_false_and_accepted_functions_true)
{
    // The result says whether the function was accepted, not whether anything happened. The
    // recording targets implement only logging pause and relays, so the fence and the emergency
    // stop find nobody to act, and 999 is not a known function.
    struct Case {
        uint16_t function;
        RC_Channel::AuxSwitchPos pos;
        bool result;
    };
    using P = RC_Channel::AuxSwitchPos;
    const Case cases[] = {
        {11, P::HIGH, false}, // fence: no fence here
        {31, P::HIGH, false}, // emergency stop: no outputs target
        {38, P::HIGH, true},  // accepted, no action
        {300, P::LOW, true},   {46, P::HIGH, true},
        {28, P::HIGH, true}, // relay through the recording target
        {999, P::HIGH, false},
    };
    for (const Case &c : cases) {
        Fixture f;
        // Calling the function directly skips the pulse and the debounce, so the position is
        // exactly the one given.
        EXPECT_EQ(f.channels.chans[0].run_aux_function(c.function, c.pos,
                                                       RC_Channel::AuxFuncTriggerSource::RC),
                  c.result)
            << c.function;
    }
}

TEST(RC_Channels, mode_channel_numbers)
{
    // The parameter counts channels from one and the array from zero, so 16 gives index 15.
    // Anything outside 1 to 16 gives a null pointer, written here as -1.
    struct Case {
        int8_t number;
        int expected_index;
    };
    const Case cases[] = {{0, -1}, {1, 0}, {15, 14}, {16, 15}, {17, -1}, {-1, -1}};
    for (const Case &c : cases) {
        Fixture f;
        f.channels.mode_channel = c.number;
        RC_Channel *ch = f.channels.flight_mode_channel();
        if (c.expected_index < 0) {
            EXPECT_EQ(ch, nullptr) << int(c.number);
        } else {
            EXPECT_EQ(ch, &f.channels.chans[c.expected_index]) << int(c.number);
        }
    }
}

TEST(RC_Channels, duplicate_options)
{
    // Only options from 1 to 255 count as duplicates. 0 may repeat on as many channels as needed.
    struct Case {
        std::vector<int> options;
        bool duplicate;
    };
    const Case cases[] = {
        {{}, false},        {{46, 46}, true},
        {{46, 28}, false},  {{300, 300}, false}, // 256 and above are not counted
        {{-5, -5}, false},                       // negatives are not counted
        {{255, 255}, true}, {{0, 0, 0}, false},
    };
    for (const Case &c : cases) {
        Fixture f;
        // Option i goes to channel i, so a case may list at most sixteen options; the other
        // channels keep their defaults.
        for (size_t i = 0; i < c.options.size(); i++) {
            set_param(f.channels.chans[i], "OPTION", c.options[i]);
        }
        EXPECT_EQ(f.channels.duplicate_options_exist(), c.duplicate);
    }
}

TEST(RC_Channels, radio_in_copy_and_receiver_figures)
{
    Fixture f;
    // Each channel gets a different value, so a copy shifted by one place would show.
    for (uint8_t i = 0; i < 16; i++) {
        f.receiver.values[i] = uint16_t(1000 + i);
    }
    f.receiver.fresh = true;
    ASSERT_TRUE(f.channels.read_input());
    uint16_t out[20];
    // The buffer is longer than the channel set. The call still reports 20 entries: the last
    // channel lands in out[15] and the places after it are filled with 0.
    EXPECT_EQ(f.channels.get_radio_in(out, 20), 20);
    EXPECT_EQ(out[15], 1015);
    EXPECT_EQ(out[16], 0);
    // A receiver may offer more channels than the set holds, so the valid count is cut from 18 to
    // 16.
    f.receiver.channels = 18;
    EXPECT_EQ(f.channels.get_valid_channel_count(), 16);
    EXPECT_EQ(f.channels.get_receiver_rssi(), 77);
    EXPECT_EQ(f.channels.get_receiver_link_quality(), 55);
    EXPECT_EQ(RC_Channels::enabled_protocols(), 1u);
}
