// DShot frames and commands, decoded by the ESC models on the simulated
// output pins.
#include "platform/stm32/DmaStreams.hpp"
#include "tests/board_port/OutputFixture.hpp"
#include "tests/support/FailingAllocations.hpp"

#include <gtest/gtest.h>

using HK_HAL::RCOutput;

namespace {

// One pass of a 400 Hz main loop: 1 s / 400 = 2500 µs. start_dshot() tells the driver the same 400
// Hz, so the two must change together, or the frame counts expected below no longer hold.
constexpr uint32_t LOOP_400HZ_US = 2500;

// DShot600 on outputs 1-3 (TIM1), armed, safety off, outputs enabled.
void start_dshot(OutputFixture &f, uint32_t mask = 0x7)
{
    // The helper arms the board, so a test that needs the disarmed state clears services.armed
    // after calling it, not before.
    f.services.armed = true;
    // All eight outputs are enabled whatever the mask, so outputs left on PWM can be checked for
    // pulses as well.
    for (uint8_t ch = 0; ch < 8; ch++) {
        f.rcout->enable_ch(ch);
    }
    f.rcout->force_safety_off();
    // Rate 2 at 400 Hz gives 800 frames a second, one every 1250 µs. The frame counts and command
    // durations in the tests below are worked out from that period.
    f.rcout->set_dshot_rate(2, 400);
    // A mask of 0 selects no output here; tests use it to do the common setup first and then pick
    // their own output and mode.
    f.rcout->set_output_mode(mask, RCOutput::MODE_PWM_DSHOT600);
}

TEST(RCOutputDshot, WidthsMapOntoDshotValues)
{
    struct Case {
        uint16_t width_us;
        bool reversible;
        uint16_t value;
    };
    // One-way outputs follow 48 + 2 x (width - 1000), held at 2047: 1500 gives 1048, 1001 gives
    // 50, and 2000 would give 2048. At 1000 and below the value is 0. Reversible outputs stop at
    // 1500; above it the value is 48 + 2 x (width - 1500), held at 1047, so 1750 gives 548. Below
    // it the value is 1047 + 2 x (1500 - width), so 1250 gives 1547.
    const Case cases[] = {
        {1500, false, 1048}, {1000, false, 0},    {2000, false, 2047}, {1001, false, 50},
        {900, false, 0},     {2100, false, 2047}, {1500, true, 0},     {1750, true, 548},
        {1250, true, 1547},  {1000, true, 2047},  {2000, true, 1047},
    };
    for (const Case &c : cases) {
        OutputFixture f;
        sim::DShotFrame frame;
        // Starts at a failing value, so the check on it cannot pass unless the body ran to the
        // point where the real count is read. The other tests seed their results the same way.
        uint32_t bad = 1;
        ASSERT_TRUE(f.run([&] {
            start_dshot(f);
            if (c.reversible) {
                f.rcout->set_reversible_mask(1U << 0);
            }
            f.rcout->write(0, c.width_us);
            f.loop_for(10, LOOP_400HZ_US);
            frame = f.escs.last_frame(0);
            bad = f.escs.bad_frames(0);
        }));
        EXPECT_EQ(frame.value, c.value) << c.width_us << (c.reversible ? " reversible" : "");
        EXPECT_TRUE(frame.checksum_ok);
        EXPECT_FALSE(frame.telemetry);
        EXPECT_EQ(bad, 0u);
    }
}

TEST(RCOutputDshot, FramesGoOutAtTheModesBitRate)
{
    struct Case {
        RCOutput::output_mode mode;
        uint8_t chan;
        double bit_rate_hz;
        double tolerance_hz;
    };
    // The wide tolerances come from whole-number prescalers. 9.6 MHz is 8 ticks for a 1.2 MHz bit,
    // and 168 / 9.6 = 17.5: dividing by 17 gives about 1.235 MHz and by 18 about 1.167 MHz, both
    // within 40 kHz. At 84 MHz and 600 kHz the ratio is again 17.5, with an error of about 17 kHz.
    const Case cases[] = {
        {RCOutput::MODE_PWM_DSHOT600, 0, 600000, 1}, // TIM1, 168 MHz: exact
        {RCOutput::MODE_PWM_DSHOT300, 0, 300000, 1},
        {RCOutput::MODE_PWM_DSHOT150, 6, 150000, 1},       // TIM8
        {RCOutput::MODE_PWM_DSHOT1200, 0, 1200000, 40000}, // 9.6 MHz: nearest prescaler
        {RCOutput::MODE_PWM_DSHOT600, 3, 600000, 20000},   // TIM2, 84 MHz: nearest prescaler
    };
    for (const Case &c : cases) {
        OutputFixture f;
        sim::DShotFrame frame;
        ASSERT_TRUE(f.run([&] {
            // Mask 0 keeps outputs 1-3 out of DShot600, so the mode under test is the first DShot
            // mode set on the group.
            start_dshot(f, 0);
            f.rcout->set_output_mode(1U << c.chan, c.mode);
            f.rcout->write(c.chan, 1500);
            f.loop_for(4, LOOP_400HZ_US);
            frame = f.escs.last_frame(c.chan);
        }));
        EXPECT_EQ(frame.value, 1048);
        EXPECT_NEAR(frame.bit_rate_hz, c.bit_rate_hz, c.tolerance_hz) << c.mode;
    }
}

TEST(RCOutputDshot, RateFollowsTheLoopRule)
{
    struct Case {
        uint8_t rate;
        uint16_t loop_hz;
        uint8_t expected_rate;
        uint32_t period_us;
    };
    // The expected period is 1 s / (rate x loop rate) unless the rate is 0. For 1 at 200 Hz the
    // rate rises to 4, as 4 x 200 = 800 Hz; for 4 at 2000 Hz the 8000 Hz asked for drops to rate
    // 2, which is 4000 Hz or 250 µs.
    const Case cases[] = {
        // At 100 Hz and below frames are not tied to the loop: rate 0, 1 kHz.
        {1, 50, 0, 1000},  {1, 100, 0, 1000}, {2, 400, 2, 1250}, // 800 Hz already
        {1, 400, 2, 1250},                                       // raised to 800 Hz
        {1, 200, 4, 1250}, {4, 2000, 2, 250},                    // capped at 4000 Hz
        {0, 400, 0, 1000},
    };
    for (const Case &c : cases) {
        // A bare driver object is enough: the rate and period are computed in set_dshot_rate()
        // itself, with no simulated board or output thread.
        ChibiOS::RCOutput rcout;
        rcout.set_dshot_rate(c.rate, c.loop_hz);
        EXPECT_EQ(rcout.dshot_rate(), c.expected_rate) << int(c.rate) << " at " << c.loop_hz;
        EXPECT_EQ(rcout.dshot_period_us(), c.period_us) << int(c.rate) << " at " << c.loop_hz;
    }
}

TEST(RCOutputDshot, LoopRateSetsTheFrameCount)
{
    OutputFixture f;
    uint32_t frames = 0;
    ASSERT_TRUE(f.run([&] {
        start_dshot(f); // rate 2 at 400 Hz: two frames a loop
        f.rcout->write(0, 1500);
        // One loop runs before the baseline is read, so the start of output does not disturb the
        // exact count over the next 100 loops.
        f.loop_for(1, LOOP_400HZ_US);
        const uint32_t before = f.escs.frames(0);
        f.loop_for(100, LOOP_400HZ_US);
        frames = f.escs.frames(0) - before;
    }));
    EXPECT_EQ(frames, 200u);
}

TEST(RCOutputDshot, DisarmedOrZeroWidthSendsNoThrottle)
{
    OutputFixture f;
    uint16_t disarmed_value = 1;
    uint32_t frames_zero = 1, frames_other = 0;
    ASSERT_TRUE(f.run([&] {
        start_dshot(f);
        // Disarmed, the output still sends frames, but they carry 0 although the width asks for
        // half throttle. The value is read before arming again.
        f.services.armed = false;
        f.rcout->write(0, 1500);
        f.rcout->write(2, 1500);
        f.loop_for(4, LOOP_400HZ_US);
        disarmed_value = f.escs.last_frame(0).value;
        f.services.armed = true;
        f.rcout->cork();
        f.rcout->write(0, 0);
        // Both baselines are taken just before the counted loops. Output 2 is the control: its 20
        // frames (10 loops of two) show that the zero width silences one output and not its whole
        // group.
        const uint32_t z = f.escs.frames(0), o = f.escs.frames(2);
        f.loop_for(10, LOOP_400HZ_US);
        frames_zero = f.escs.frames(0) - z;
        frames_other = f.escs.frames(2) - o;
    }));
    EXPECT_EQ(disarmed_value, 0);
    EXPECT_EQ(frames_zero, 0u); // a 0 width leaves the line low
    EXPECT_EQ(frames_other, 20u);
}

TEST(RCOutputDshot, CommandsRepeatForTheirFrames)
{
    struct Case {
        uint32_t timeout_ms;
        uint16_t repeats;
        uint32_t frames;
    };
    // The expected count is the largest of three numbers: 10, the repeats, and the timeout divided
    // by the 1250 µs period. In the last row 10 ms is only 8 frames, so the 20 repeats decide.
    const Case cases[] = {
        {0, 3, 10}, // at least 10 frames
        {0, 25, 25},
        {100, 0, 80}, // 100 ms at a 1250 µs period
        {10, 20, 20},
    };
    for (const Case &c : cases) {
        OutputFixture f;
        uint32_t sent = 0, on_other = 1;
        ASSERT_TRUE(f.run([&] {
            start_dshot(f);
            // A command without priority is refused while armed, and start_dshot() arms, so this
            // has to come before send_dshot_command().
            f.services.armed = false;
            f.rcout->write(0, 1000);
            f.rcout->write(1, 1000);
            f.rcout->send_dshot_command(21, 0, c.timeout_ms, c.repeats, false);
            // 150 loops last 375 ms, or 300 frame periods, well past the longest command of 80
            // frames. A command that ran on too long would show up as a higher count.
            f.loop_for(150, LOOP_400HZ_US);
            sent = f.escs.command_count(0, 21);
            on_other = f.escs.command_count(1, 21);
        }));
        EXPECT_EQ(sent, c.frames) << c.timeout_ms << "/" << c.repeats;
        EXPECT_EQ(on_other, 0u);
    }
}

TEST(RCOutputDshot, ArmedRefusesCommandsWithoutPriority)
{
    OutputFixture f;
    uint32_t queued_plain = 1, queued_priority = 0;
    ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
        start_dshot(f);
        // Still armed from start_dshot(). Output 255 addresses all outputs. The queue length is
        // read right after each call, so it shows whether the command was accepted, not whether it
        // was sent.
        f.rcout->send_dshot_command(3, 255, 0, 10, false);
        queued_plain = f.rcout->dshot_commands_queued();
        f.rcout->send_dshot_command(3, 255, 0, 10, true);
        queued_priority = f.rcout->dshot_commands_queued();
    }));
    EXPECT_EQ(queued_plain, 0u);
    EXPECT_EQ(queued_priority, 1u);
}

TEST(RCOutputDshot, FullQueueDropsTheOldestForPriority)
{
    OutputFixture f;
    uint32_t after_plain = 0, after_priority = 0;
    std::vector<uint32_t> counts;
    ASSERT_TRUE(f.run({false, false, 2000000}, [&] {
        start_dshot(f);
        f.services.armed = false;
        // No output thread yet: the queue fills.
        for (uint8_t cmd = 1; cmd <= 8; cmd++) {
            f.rcout->send_dshot_command(uint8_t(30 + cmd), 0, 0, 10, false);
        }
        // This ninth command has no priority, so it is lost and the eight already waiting stay as
        // they are.
        f.rcout->send_dshot_command(40, 0, 0, 10, false); // dropped: full
        after_plain = f.rcout->dshot_commands_queued();
        f.rcout->send_dshot_command(41, 0, 0, 10, true); // drops command 31
        after_priority = f.rcout->dshot_commands_queued();
        f.rcout->write(0, 1000);
        // The output thread is started by hand only after both queue lengths are read; started
        // earlier, it would take commands out and the queue would not be full when commands 40 and
        // 41 arrive.
        chThdCreateFromHeap(
            nullptr, 4096, "rcout", ChibiOS::RCOutput::RCOUT_PRIORITY,
            [](void *r) { static_cast<ChibiOS::RCOutput *>(r)->rcout_thread(); }, f.rcout.get());
        f.loop_for(400, LOOP_400HZ_US);
        // Command 39 is inside this range but was never queued, so it counts 0 next to the dropped
        // 40.
        for (uint8_t cmd = 31; cmd <= 41; cmd++) {
            counts.push_back(f.escs.command_count(0, cmd));
        }
    }));
    EXPECT_EQ(after_plain, 8u);
    EXPECT_EQ(after_priority, 8u);
    // In order: 31 pushed out, 32 to 38 sent for 10 frames each, 39 and 40 absent, 41 sent.
    EXPECT_EQ(counts, (std::vector<uint32_t>{0, 10, 10, 10, 10, 10, 10, 10, 0, 0, 10}));
}

TEST(RCOutputDshot, QueueTakesCommandsFromSeveralThreads)
{
    // Threads of different priorities queue at once while the output
    // thread sends; every command arrives whole, exactly its frames.
    OutputFixture f;
    std::vector<uint32_t> counts;
    struct Writer {
        ChibiOS::RCOutput *rcout;
        uint8_t command;
    };
    // Static, because the writer threads keep pointers into it: the storage must not depend on
    // this function's stack, and it must be filled before the thread that reads it is created.
    static Writer writers[3];
    ASSERT_TRUE(f.run([&] {
        start_dshot(f);
        f.services.armed = false;
        f.rcout->write(0, 1000);
        f.rcout->write(1, 1000);
        for (uint8_t i = 0; i < 3; i++) {
            writers[i] = {f.rcout.get(), uint8_t(6 + i)};
            chThdCreateFromHeap(
                nullptr, 4096, "writer", tprio_t(100 + 40 * i),
                [](void *arg) {
                    auto *w = static_cast<Writer *>(arg);
                    for (int n = 0; n < 4; n++) {
                        // Twelve commands of 10 frames need at least 150 ms to send but are queued
                        // within about 90 ms, so some wait. Sent back to back, about five wait at
                        // the peak, below the queue's eight, so none is pushed out by priority.
                        w->rcout->send_dshot_command(w->command, 255, 0, 10, true);
                        chThdSleepMicroseconds(30000);
                    }
                },
                &writers[i]);
        }
        f.loop_for(800, LOOP_400HZ_US);
        for (uint8_t cmd = 6; cmd <= 8; cmd++) {
            counts.push_back(f.escs.command_count(0, cmd));
            counts.push_back(f.escs.command_count(1, cmd));
        }
        EXPECT_EQ(f.escs.bad_frames(0), 0u);
    }));
    // Three commands counted on two outputs give six entries, each 4 sends x 10 frames = 40.
    EXPECT_EQ(counts, (std::vector<uint32_t>(6, 40)));
}

TEST(RCOutputDshot, ChannelMaskUpdatesSetUpTheEscs)
{
    struct Case {
        RCOutput::DshotEscType type;
        bool armed;
        bool suspended;
        bool mode_3d, reversed, ext_telem;
    };
    // The first three rows vary the ESC type while disarmed: extended telemetry is set up only for
    // the first type, and the third type gets no commands. The last two repeat the first type
    // armed, then with updates suspended, and expect no change in the ESCs.
    const Case cases[] = {
        {RCOutput::DSHOT_ESC_EXT_TELEM, false, false, true, true, true},
        {RCOutput::DSHOT_ESC_STANDARD, false, false, true, true, false},
        {RCOutput::DSHOT_ESC_NONE, false, false, false, false, false},
        {RCOutput::DSHOT_ESC_EXT_TELEM, true, false, false, false, false},
        {RCOutput::DSHOT_ESC_EXT_TELEM, false, true, false, false, false},
    };
    for (const Case &c : cases) {
        OutputFixture f;
        bool mode_3d = false, reversed = false, ext0 = false, ext2 = false, reversed0 = true;
        ASSERT_TRUE(f.run([&] {
            f.rcout->set_dshot_esc_type(c.type);
            start_dshot(f);
            f.services.armed = c.armed;
            for (uint8_t ch = 0; ch < 3; ch++) {
                f.rcout->write(ch, 1000);
            }
            // Reversible and reversed are put on different outputs, so a mix-up of the two masks
            // shows. reversed0 starts true, so the false expected for output 0 must really have
            // been read.
            f.rcout->set_reversible_mask(1U << 0);
            f.rcout->set_reversed_mask(1U << 1);
            if (c.suspended) {
                // Suspension has to come before update_channel_masks(), which is the call it is
                // meant to hold back.
                f.rcout->disable_channel_mask_updates();
            }
            f.rcout->update_channel_masks();
            f.loop_for(100, LOOP_400HZ_US);
            mode_3d = f.escs.mode_3d(0);
            reversed = f.escs.reversed(1);
            reversed0 = f.escs.reversed(0);
            ext0 = f.escs.extended_telemetry(0);
            ext2 = f.escs.extended_telemetry(2);
        }));
        EXPECT_EQ(mode_3d, c.mode_3d) << c.type;
        EXPECT_EQ(reversed, c.reversed) << c.type;
        EXPECT_FALSE(reversed0);
        EXPECT_EQ(ext0, c.ext_telem) << c.type;
        EXPECT_EQ(ext2, c.ext_telem) << c.type;
    }
}

TEST(RCOutputDshot, BuzzerToneReachesTheEscsAsBeacon)
{
    // The board's buzzer sends a 1200 Hz tone as DShot command 3 to all
    // outputs, not prioritised, while disarmed.
    OutputFixture f;
    std::vector<uint8_t> tones;
    uint32_t beeps = 0;
    ASSERT_TRUE(f.run([&] {
        f.rcout->set_dshot_esc_type(RCOutput::DSHOT_ESC_STANDARD);
        start_dshot(f);
        f.services.armed = false;
        for (uint8_t ch = 0; ch < 3; ch++) {
            f.rcout->write(ch, 1000);
        }
        f.rcout->send_dshot_command(3, 255, 100, 10, false);
        f.loop_for(100, LOOP_400HZ_US);
        for (uint8_t ch = 0; ch < 3; ch++) {
            tones.push_back(f.escs.last_beep_tone(ch));
        }
        beeps = f.escs.beeps(0);
    }));
    EXPECT_EQ(tones, (std::vector<uint8_t>{3, 3, 3}));
    // The command lasts 100 ms, which is 80 frames at 1250 µs, yet the ESC model counts the whole
    // run as a single beep.
    EXPECT_EQ(beeps, 1u);
}

TEST(RCOutputDshot, TelemetryRequestIsSentOnce)
{
    OutputFixture f;
    std::vector<bool> bits;
    ASSERT_TRUE(f.run([&] {
        start_dshot(f);
        f.rcout->write(0, 1500);
        f.loop_for(2, LOOP_400HZ_US);
        f.rcout->set_telem_request_mask(1U << 0);
        for (int i = 0; i < 3; i++) {
            // The loop is driven by hand here because the frame has to be looked at part-way
            // through. Frames are 1250 µs apart, so 600 µs after push() the first has gone out and
            // the second has not; a later look would see the second frame, with the request
            // already spent.
            f.rcout->push();
            OutputFixture::sleep_us(600); // after the first frame of the loop
            bits.push_back(f.escs.last_frame(0).telemetry);
            OutputFixture::sleep_us(LOOP_400HZ_US - 600);
        }
    }));
    EXPECT_EQ(bits, (std::vector<bool>{true, false, false}));
}

TEST(RCOutputDshot, NoDmaBufferFallsBackToPwm)
{
    OutputFixture f;
    // Set before run(), so the buffer request made by set_output_mode() inside start_dshot() is
    // the one refused.
    f.services.dma_memory = false;
    char banner[40] = {};
    double pwm = 0;
    ASSERT_TRUE(f.run([&] {
        start_dshot(f);
        f.rcout->write(2, 1500);
        f.loop_for(4, LOOP_400HZ_US);
        pwm = f.timers.pwm_high_us(2);
        f.rcout->get_output_mode_banner(banner, sizeof(banner));
    }));
    // The message names the group by 1-based outputs. The banner then lists all eight outputs as
    // PWM, which shows the group did not stay half-way in DShot mode.
    EXPECT_EQ(f.services.texts,
              (std::vector<std::string>{"3 Chan 1 to 3, DS600: failed to allocate DMA buffer"}));
    EXPECT_STREQ(banner, "RCOut: PWM:1-8");
    EXPECT_EQ(pwm, 1500.0);
    EXPECT_EQ(f.escs.frames(2), 0u);
}

// No memory for the group's stream handle: the group stays on PWM, as
// without a DMA buffer.
TEST(RCOutputDshot, NoMemoryForTheStreamHandleFallsBackToPwm)
{
    OutputFixture f;
    char banner[40] = {};
    double pwm = 0;
    ASSERT_TRUE(f.run([&] {
        {
            FailingAllocations none;
            start_dshot(f);
        }
        f.rcout->write(2, 1500);
        f.loop_for(4, LOOP_400HZ_US);
        pwm = f.timers.pwm_high_us(2);
        f.rcout->get_output_mode_banner(banner, sizeof(banner));
    }));
    // The wording differs from the test above, which ends in DMA buffer; this tells a missing
    // stream handle from a missing buffer.
    EXPECT_EQ(f.services.texts,
              (std::vector<std::string>{"3 Chan 1 to 3, DS600: failed to allocate DMA"}));
    EXPECT_STREQ(banner, "RCOut: PWM:1-8");
    EXPECT_EQ(pwm, 1500.0);
    EXPECT_EQ(f.escs.frames(2), 0u);
}

TEST(RCOutputDshot, PwmGroupsKeepTheirPulsesBesideDshot)
{
    OutputFixture f;
    double pwm = 0;
    ASSERT_TRUE(f.run([&] {
        start_dshot(f);
        // Output 3 lies outside the default mask 0x7 and belongs to another timer group, so it
        // must keep its 1500 µs pulses while output 0 sends frames.
        f.rcout->write(3, 1500);
        f.rcout->write(0, 1500);
        f.loop_for(10, LOOP_400HZ_US);
        pwm = f.timers.pwm_high_us(3);
    }));
    EXPECT_EQ(pwm, 1500.0);
    EXPECT_TRUE(f.services.texts.empty());
}

} // namespace

namespace {

// Another peripheral on TIM2's update stream (DMA1 stream 7, shared with
// I2C2 on this board).
struct OtherStreamUser {
    uint32_t allocations = 0;
    bool stream_free_when_allocated = false;
    void allocate(ChibiOS::Shared_DMA *)
    {
        allocations++;
        // Sampled inside the callback, since that is the moment the stream must already be free; a
        // check after lock() returned could not tell.
        stream_free_when_allocated = !stm32::dmaStreamIsAllocated(7);
    }
    // Nothing to release, because allocate() only takes notes and does not claim the stream.
    void deallocate(ChibiOS::Shared_DMA *) {}
};

TEST(RCOutputDshot, SharedStreamIsHandedOverBetweenFrames)
{
    OutputFixture f;
    // Declared outside the body, so it outlives the Shared_DMA object whose callbacks are bound to
    // its address.
    OtherStreamUser other;
    uint32_t frames_after = 0;
    ASSERT_TRUE(f.run([&] {
        start_dshot(f, 0);
        f.rcout->set_output_mode(1U << 3, RCOutput::MODE_PWM_DSHOT600);
        f.rcout->write(3, 1500);
        f.loop_for(4, LOOP_400HZ_US);
        ChibiOS::Shared_DMA user(
            7, ChibiOS::Shared_DMA::NO_STREAM,
            ChibiOS::Shared_DMA::dma_allocate_fn_t::bind<OtherStreamUser,
                                                         &OtherStreamUser::allocate>(&other),
            ChibiOS::Shared_DMA::dma_deallocate_fn_t::bind<OtherStreamUser,
                                                           &OtherStreamUser::deallocate>(&other));
        // lock() makes the DShot group give up stream 7 and runs allocate(). Once unlock() has
        // returned, the group has to claim the stream again for its next frame, which the full 20
        // frames over 10 loops confirm.
        user.lock();
        user.unlock();
        const uint32_t before = f.escs.frames(3);
        f.loop_for(10, LOOP_400HZ_US);
        frames_after = f.escs.frames(3) - before;
        EXPECT_EQ(f.escs.last_frame(3).value, 1048);
    }));
    EXPECT_EQ(other.allocations, 1u);
    EXPECT_TRUE(other.stream_free_when_allocated); // the group gave it back
    EXPECT_EQ(frames_after, 20u);                  // and took it again
}

} // namespace
