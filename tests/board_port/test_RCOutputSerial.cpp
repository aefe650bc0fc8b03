// Serial LED strings and the bit-banged serial port on the outputs,
// decoded on the simulated pins.
#include "tests/support/HalfDuplexEsc.hpp"
#include "tests/board_port/OutputFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using HK_HAL::RCOutput;

namespace {

using sim::LedColour;

// A group sends its first frame only once a frame time has passed since
// start; the LED tests begin a little after boot.
void after_boot()
{
    // Long enough for the short strings: four NeoPixels take about 131 µs. The test with long
    // strings adds a further wait of its own.
    OutputFixture::sleep_ms(1);
}

TEST(RCOutputLeds, NeoPixelStringDecodes)
{
    struct Case {
        RCOutput::output_mode mode;
        bool grb;
    };
    const Case cases[] = {{RCOutput::MODE_NEOPIXEL, true}, {RCOutput::MODE_NEOPIXELRGB, false}};
    // The pure colours show a swapped channel and the last entry has three different bytes. Both
    // modes must give back the same colours, as only the order on the wire differs and the decoder
    // is told which to expect.
    const std::vector<LedColour> colours = {
        {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0x12, 0x34, 0x56}};
    for (const Case &c : cases) {
        OutputFixture f;
        std::vector<LedColour> seen;
        size_t slots = 0;
        double frame_us = 0;
        ASSERT_TRUE(f.run([&] {
            after_boot();
            f.rcout->enable_ch(3);
            // An ASSERT inside the body leaves only the lambda, not the test. The checks after
            // run() are still reached, then with the starting values.
            ASSERT_TRUE(f.rcout->set_serial_led_num_LEDs(3, 4, c.mode, 0));
            for (uint8_t i = 0; i < 4; i++) {
                // Four single writes before any send add up to one picture. After a send the first
                // single write clears the rest, as SingleLedWriteClearsTheOthersAfterASend shows.
                ASSERT_TRUE(f.rcout->set_serial_led_rgb(3, int8_t(i), colours[i].red,
                                                        colours[i].green, colours[i].blue));
            }
            ASSERT_TRUE(f.rcout->serial_led_send_now(3));
            OutputFixture::sleep_ms(5);
            seen = f.leds.neopixel(3, c.grb);
            const sim::OutputBurst *b = f.leds.last_burst(3);
            ASSERT_NE(b, nullptr);
            slots = b->active_ticks.size();
            frame_us = b->duration_us();
        }));
        EXPECT_EQ(seen, colours);
        EXPECT_EQ(slots * 16, 1680u); // (24 x 4 + 9) slots of 4 words
        // 105 slots of 1.25 µs, the NeoPixel bit time at 800 kHz, make 131.25 µs.
        EXPECT_NEAR(frame_us, 131.0, 1.0);
    }
}

TEST(RCOutputLeds, LedIndexesAndModesAreChecked)
{
    OutputFixture f;
    std::vector<LedColour> seen;
    ASSERT_TRUE(f.run([&] {
        after_boot();
        f.rcout->enable_ch(3);
        // Each of these three is wrong in one way: no LEDs, an output without a group, and a mode
        // that is not for LEDs. They must leave no count behind, which the colour write after them
        // relies on.
        EXPECT_FALSE(f.rcout->set_serial_led_num_LEDs(3, 0, RCOutput::MODE_NEOPIXEL, 0));
        EXPECT_FALSE(f.rcout->set_serial_led_num_LEDs(12, 4, RCOutput::MODE_NEOPIXEL, 0));
        EXPECT_FALSE(f.rcout->set_serial_led_num_LEDs(3, 4, RCOutput::MODE_PWM_NORMAL, 0));
        EXPECT_FALSE(f.rcout->set_serial_led_rgb(3, 0, 1, 2, 3)); // no LEDs now
        ASSERT_TRUE(f.rcout->set_serial_led_num_LEDs(3, 4, RCOutput::MODE_NEOPIXEL, 0));
        // Indexes count from 0, so a string of four takes 0 to 3. Of the negative values tried, -1
        // stands for the whole string and -2 is refused.
        EXPECT_FALSE(f.rcout->set_serial_led_rgb(3, 4, 1, 2, 3)); // LED 5 of 4
        EXPECT_FALSE(f.rcout->set_serial_led_rgb(3, -2, 1, 2, 3));
        EXPECT_TRUE(f.rcout->set_serial_led_rgb(3, -1, 10, 20, 30)); // all four
        // The string is live now: it cannot grow.
        EXPECT_FALSE(f.rcout->set_serial_led_num_LEDs(3, 6, RCOutput::MODE_NEOPIXEL, 0));
        EXPECT_TRUE(f.rcout->serial_led_send_now(3));
        OutputFixture::sleep_ms(5);
        seen = f.leds.neopixel(3, true);
    }));
    // The refused calls must leave no trace: the string still has four LEDs, and none shows the 1,
    // 2, 3 of the rejected writes.
    EXPECT_EQ(seen, std::vector<LedColour>(4, LedColour{10, 20, 30}));
}

TEST(RCOutputLeds, SingleLedWriteClearsTheOthersAfterASend)
{
    OutputFixture f;
    std::vector<LedColour> first, second;
    ASSERT_TRUE(f.run([&] {
        after_boot();
        f.rcout->enable_ch(3);
        ASSERT_TRUE(f.rcout->set_serial_led_num_LEDs(3, 3, RCOutput::MODE_NEOPIXEL, 0));
        ASSERT_TRUE(f.rcout->set_serial_led_rgb(3, -1, 9, 9, 9));
        ASSERT_TRUE(f.rcout->serial_led_send_now(3));
        OutputFixture::sleep_ms(5);
        first = f.leds.neopixel(3, true);
        // The first single write after a send starts a new picture, so LEDs 0 and 2 go black
        // instead of keeping 9, 9, 9.
        ASSERT_TRUE(f.rcout->set_serial_led_rgb(3, 1, 1, 2, 3));
        ASSERT_TRUE(f.rcout->serial_led_send_now(3));
        OutputFixture::sleep_ms(5);
        second = f.leds.neopixel(3, true);
    }));
    EXPECT_EQ(first, std::vector<LedColour>(3, LedColour{9, 9, 9}));
    // Black LEDs decode as long as the string: the data slots stay non-idle.
    EXPECT_EQ(second, (std::vector<LedColour>{{0, 0, 0}, {1, 2, 3}, {0, 0, 0}}));
}

TEST(RCOutputLeds, ProfiLedGetsTwoTrailingLedsAndAClock)
{
    OutputFixture f;
    std::vector<LedColour> seen;
    size_t slots = 0;
    bool tail_zero = false;
    ASSERT_TRUE(f.run([&] {
        after_boot();
        f.rcout->enable_ch(3);
        f.rcout->enable_ch(4);
        // Output 4 carries data, output 5 the clock.
        ASSERT_TRUE(f.rcout->set_serial_led_num_LEDs(3, 3, RCOutput::MODE_PROFILED, 1U << 4));
        ASSERT_TRUE(f.rcout->set_serial_led_rgb(3, 0, 0xFF, 0x00, 0x80));
        ASSERT_TRUE(f.rcout->set_serial_led_rgb(3, 1, 0x01, 0x02, 0x03));
        ASSERT_TRUE(f.rcout->set_serial_led_rgb(3, 2, 0xA5, 0x5A, 0x3C));
        ASSERT_TRUE(f.rcout->serial_led_send_now(3));
        OutputFixture::sleep_ms(5);
        seen = f.leds.profiled(3, 4);
        const sim::OutputBurst *b = f.leds.last_burst(3);
        ASSERT_NE(b, nullptr);
        slots = b->active_ticks.size();
        // LEDs 4 and 5: every slot a 0 bit (line low 14 of 20 ticks).
        tail_zero = true;
        // Slot 0 comes before the LED data and each LED takes 25 slots, so the three real LEDs end
        // at slot 75 and the two trailing ones fill 76 to 125.
        for (size_t s = 1 + 3 * 25; s < 1 + 5 * 25; s++) {
            tail_zero &= b->active_ticks[s] == 14;
        }
    }));
    EXPECT_EQ(seen, (std::vector<LedColour>{{0xFF, 0x00, 0x80}, {1, 2, 3}, {0xA5, 0x5A, 0x3C}}));
    // Five LEDs of 25 slots plus 9 more give 134 slots.
    EXPECT_EQ(slots, 25u * 5 + 9);
    EXPECT_TRUE(tail_zero);
}

TEST(RCOutputLeds, LongStringsGetTheirWholeBufferOrAreRefused)
{
    // The LED count is 8 bits; from 171 NeoPixels or 162 ProfiLEDs on the
    // buffer is beyond 64 KB. With room in RAM the whole string goes out;
    // without, the string is refused and nothing is written past a buffer.
    struct Case {
        RCOutput::output_mode mode;
        uint8_t asked;
        uint32_t static_kb; // main RAM below the heap
        bool fits;
        size_t leds; // LEDs on the wire
    };
    // At 16 bytes a slot, 170 NeoPixels need (170 x 24 + 9) x 16 = 65424 bytes, just under 65536,
    // and 171 need 65808. ProfiLEDs count two trailing LEDs: 162 asked means 164 sent, (164 x 25 +
    // 9) x 16 = 65744 bytes. 253 asked makes 255, the largest total that 8 bits hold.
    const Case cases[] = {
        {RCOutput::MODE_NEOPIXEL, 170, 8, true, 170}, {RCOutput::MODE_NEOPIXEL, 171, 8, true, 171},
        {RCOutput::MODE_NEOPIXEL, 200, 8, true, 200}, {RCOutput::MODE_PROFILED, 162, 8, true, 164},
        {RCOutput::MODE_PROFILED, 200, 8, true, 202}, {RCOutput::MODE_NEOPIXEL, 171, 77, false, 0},
        {RCOutput::MODE_NEOPIXEL, 255, 77, false, 0}, {RCOutput::MODE_PROFILED, 253, 77, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.asked) << " LEDs, mode " << int(c.mode) << ", "
                                        << c.static_kb << " KB static");
        const bool profiled = c.mode == RCOutput::MODE_PROFILED;
        OutputFixture f;
        OutputFixture::Options o;
        o.main_ram_static_bytes = c.static_kb * 1024;
        std::vector<LedColour> seen;
        size_t slots = 0;
        bool coloured = false;
        ASSERT_TRUE(f.run(o, [&] {
            after_boot();
            f.rcout->enable_ch(3);
            f.rcout->enable_ch(4);
            // Expected to succeed even in the rows that do not fit: the count is only recorded
            // here, and the refusal shows at the first colour write, which needs the buffer.
            ASSERT_TRUE(f.rcout->set_serial_led_num_LEDs(3, c.asked, c.mode, 1U << 4));
            coloured = f.rcout->set_serial_led_rgb(3, -1, 0x11, 0x22, 0x33);
            if (!coloured) {
                // Nothing can be sent without a buffer, so the body ends here and the loop below
                // skips the checks on the wire.
                return;
            }
            // The first frame waits for one frame time (up to 6.4 ms here)
            // after start.
            OutputFixture::sleep_ms(10);
            ASSERT_TRUE(f.rcout->serial_led_send_now(3));
            OutputFixture::sleep_ms(20);
            seen = profiled ? f.leds.profiled(3, 4) : f.leds.neopixel(3, true);
            const sim::OutputBurst *b = f.leds.last_burst(3);
            ASSERT_NE(b, nullptr);
            slots = b->active_ticks.size();
        }));
        EXPECT_EQ(coloured, c.fits);
        if (!c.fits) {
            continue;
        }
        const size_t bits = profiled ? 25 : 24;
        EXPECT_EQ(slots, bits * c.leds + 9);
        // The trailing ProfiLEDs carry only 0 bits.
        const size_t coloured_leds = profiled ? c.asked : c.leds;
        // The ProfiLED decode may also include the black trailing LEDs, so more entries than were
        // coloured are accepted and cut off. The size is checked first, because resize() would
        // otherwise fill up a short result.
        ASSERT_GE(seen.size(), coloured_leds);
        seen.resize(coloured_leds);
        EXPECT_EQ(seen, std::vector<LedColour>(coloured_leds, LedColour{0x11, 0x22, 0x33}));
    }
}

TEST(RCOutputLeds, ColourArraysFollowTheCountWhateverTheOrder)
{
    // The mode set directly, before the first colour; and a string that
    // grew while its group was back on PWM.
    OutputFixture f;
    std::vector<LedColour> first, second;
    ASSERT_TRUE(f.run([&] {
        after_boot();
        f.rcout->enable_ch(3);
        ASSERT_TRUE(f.rcout->set_serial_led_num_LEDs(3, 4, RCOutput::MODE_NEOPIXEL, 0));
        // Setting the mode by itself makes the group an LED group before a colour has been
        // written. The colour storage for the four LEDs has to be there all the same when the next
        // line writes to it.
        f.rcout->set_output_mode(1U << 3, RCOutput::MODE_NEOPIXEL);
        ASSERT_TRUE(f.rcout->set_serial_led_rgb(3, -1, 1, 2, 3));
        ASSERT_TRUE(f.rcout->serial_led_send_now(3));
        OutputFixture::sleep_ms(5);
        first = f.leds.neopixel(3, true);

        // A live string cannot grow, as LedIndexesAndModesAreChecked shows, so the group goes back
        // to PWM before the count rises from 4 to 40. Storage still sized for 4 would be overrun
        // by the write to all LEDs below.
        f.rcout->set_output_mode(1U << 3, RCOutput::MODE_PWM_NORMAL);
        ASSERT_TRUE(f.rcout->set_serial_led_num_LEDs(3, 40, RCOutput::MODE_NEOPIXEL, 0));
        f.rcout->set_output_mode(1U << 3, RCOutput::MODE_NEOPIXEL);
        ASSERT_TRUE(f.rcout->set_serial_led_rgb(3, -1, 4, 5, 6));
        ASSERT_TRUE(f.rcout->serial_led_send_now(3));
        OutputFixture::sleep_ms(5);
        second = f.leds.neopixel(3, true);
    }));
    EXPECT_EQ(first, std::vector<LedColour>(4, LedColour{1, 2, 3}));
    EXPECT_EQ(second, std::vector<LedColour>(40, LedColour{4, 5, 6}));
}

// The serial port on output 4 (PA3) at 19200 baud, an ESC on the wire.
class SerialFixture : public OutputFixture {
public:
    // The port number sits above the low four bits and the pin within them: port A is 0, pin 3 is
    // 3.
    static constexpr uint16_t PA3 = (0 << 4) | 3;
    // pads belongs to the base class, which is built first, so it exists when esc takes it. The
    // 19200 must match the rate given to serial_setup_output() in the tests that use this fixture,
    // or the bytes decode wrongly.
    board_test::HalfDuplexEsc esc{pads, 3, PA3, 19200};
    SerialFixture() { add_observer(&esc); }
};

TEST(RCOutputSerial, BytesGoOutAtTheBaudRate)
{
    SerialFixture f;
    std::vector<uint32_t> slots;
    double bit_us = 0;
    tprio_t prio_during = 0, prio_after = 0;
    ASSERT_TRUE(f.run([&] {
        for (uint8_t ch = 3; ch < 6; ch++) {
            f.rcout->enable_ch(ch);
        }
        // The mask 0x38 is bits 3, 4 and 5, the same three outputs the loop above enabled.
        ASSERT_TRUE(f.rcout->serial_setup_output(3, 19200, 0x38));
        // serial_setup_output() raises the calling thread to priority 255 and serial_end() puts it
        // back, so a successful setup must be paired with serial_end() or the caller stays at the
        // top priority.
        prio_during = chThdGetPriorityX();
        // 0x00 and 0xFF give the longest runs of one level, where timing errors add up; 0x80 and
        // 0x01 would change places if the bit order were reversed.
        const uint8_t bytes[] = {0x55, 0x00, 0xFF, 0x80, 0x01};
        ASSERT_TRUE(f.rcout->serial_write_bytes(bytes, sizeof(bytes)));
        bit_us = f.esc.last_bit_us();
        f.rcout->serial_end();
        prio_after = chThdGetPriorityX();
    }));
    EXPECT_EQ(f.esc.received(), (std::vector<uint8_t>{0x55, 0x00, 0xFF, 0x80, 0x01}));
    EXPECT_EQ(f.esc.framing_errors(), 0u);
    // One bit at 19200 baud lasts 1000000 / 19200 = 52.08 µs.
    EXPECT_NEAR(bit_us, 1e6 / 19200, 0.2);
    EXPECT_EQ(prio_during, 255);
    EXPECT_EQ(prio_after, NORMALPRIO);
}

TEST(RCOutputSerial, ByteSlotsAreFullOrEmpty)
{
    // 0x55: start bit full, then data least significant first (a 1 is an
    // empty slot: the active-low line stays high), stop bit empty.
    struct Capture : sim::BurstObserver {
        std::vector<uint32_t> slots;
        uint32_t period = 0;
        void burst(const sim::OutputBurst &b) override
        {
            // Only the first burst on output 3 is kept, so later output, such as PWM after
            // serial_end(), cannot overwrite the byte under test.
            if (b.output == 3 && slots.empty()) {
                slots = b.active_ticks;
                period = b.period_ticks;
            }
        }
    } capture;
    // Declared after capture, so the fixture that holds its address is destroyed first.
    OutputFixture f;
    f.add_observer(&capture);
    ASSERT_TRUE(f.run([&] {
        f.rcout->enable_ch(3);
        ASSERT_TRUE(f.rcout->serial_setup_output(3, 19200, 1U << 3));
        const uint8_t b = 0x55;
        ASSERT_TRUE(f.rcout->serial_write_bytes(&b, 1));
        f.rcout->serial_end();
    }));
    const uint32_t F = capture.period;
    // Ten slots: start F, then the bits of 0x55 from the lowest, 1 0 1 0 1 0 1 0, as 0 F 0 F 0 F 0
    // F, then stop 0. Comparing with the captured period keeps the test independent of the timer
    // clock.
    EXPECT_EQ(capture.slots, (std::vector<uint32_t>{F, 0, F, 0, F, 0, F, 0, F, 0}));
}

TEST(RCOutputSerial, ReplyIsReadBack)
{
    struct Case {
        std::vector<uint8_t> reply;
        uint16_t asked;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {{0x30, 0x31, 0x32}, 3, {0x30, 0x31, 0x32}},
        // Bytes ending in 1 bits finish on the line staying high.
        {{0xFF}, 1, {0xFF}},
        {{0x80, 0x7F, 0xC1}, 3, {0x80, 0x7F, 0xC1}},
        {{0x12, 0x34}, 8, {0x12, 0x34}}, // fewer than asked: stops at the silence
    };
    for (const Case &c : cases) {
        SerialFixture f;
        // The 2 goes with the two-byte query written below; change both together.
        f.esc.set_reply(2, c.reply);
        std::vector<uint8_t> got;
        bool pwm_back = false, attached_after = true;
        ASSERT_TRUE(f.run([&] {
            f.rcout->enable_ch(3);
            f.rcout->force_safety_off();
            ASSERT_TRUE(f.rcout->serial_setup_output(3, 19200, 1U << 3));
            const uint8_t query[] = {0x2F, 0x01};
            ASSERT_TRUE(f.rcout->serial_write_bytes(query, sizeof(query)));
            // Must hold the largest count asked for in the table, which is 8.
            uint8_t buf[8] = {};
            const uint16_t n = f.rcout->serial_read_bytes(buf, c.asked);
            got.assign(buf, buf + n);
            // Reading attaches an edge handler to the pin, and it must be gone once the read
            // returns. The check comes before serial_end(), so it is the read itself that has to
            // clean up.
            attached_after = f.pads.edges_attached(SerialFixture::PA3);
            f.rcout->serial_end();
            // No second setup is made: after serial_end() a plain write must give a normal pulse
            // again.
            f.rcout->write(3, 1500);
            pwm_back = f.timers.pwm_high_us(3) == 1500.0;
        }));
        EXPECT_EQ(got, c.expected);
        EXPECT_FALSE(attached_after);
        EXPECT_TRUE(pwm_back); // the group is PWM again, active-high
    }
}

TEST(RCOutputSerial, SilentLineReadsNothingAfterTenMs)
{
    SerialFixture f;
    uint16_t n = 1;
    uint64_t took_us = 0;
    ASSERT_TRUE(f.run([&] {
        f.rcout->enable_ch(3);
        ASSERT_TRUE(f.rcout->serial_setup_output(3, 19200, 1U << 3));
        uint8_t buf[4];
        const uint64_t t0 = HK_HostKernel::now_us();
        // The ESC has no reply set, so the read has to end by its own timeout. The bounds below
        // allow up to 1 ms on top of the 10 ms.
        n = f.rcout->serial_read_bytes(buf, sizeof(buf));
        took_us = HK_HostKernel::now_us() - t0;
        f.rcout->serial_end();
    }));
    EXPECT_EQ(n, 0);
    EXPECT_GE(took_us, 10000u);
    EXPECT_LT(took_us, 11000u);
}

TEST(RCOutputSerial, SetupIsRefusedWithoutAGroup)
{
    OutputFixture f;
    ASSERT_TRUE(f.run([&] {
        // Output 12 has no group and a rate of 0 is no rate; both must be turned down before
        // anything in the driver changes.
        EXPECT_FALSE(f.rcout->serial_setup_output(12, 19200, 0));
        EXPECT_FALSE(f.rcout->serial_setup_output(3, 0, 0));
        // The group's mode also counts: while outputs 1-3 are in brushed mode the port cannot be
        // opened on them.
        f.rcout->set_output_mode(1U << 0, RCOutput::MODE_PWM_BRUSHED);
        EXPECT_FALSE(f.rcout->serial_setup_output(0, 19200, 1));
        const uint8_t b = 1;
        // With no port open, writing reports failure and reading returns 0 bytes, so a caller that
        // ignored the refused setup sends nothing.
        EXPECT_FALSE(f.rcout->serial_write_bytes(&b, 1));
        uint8_t buf[2];
        EXPECT_EQ(f.rcout->serial_read_bytes(buf, 2), 0);
        EXPECT_EQ(chThdGetPriorityX(), NORMALPRIO);
        // 10 baud needs a prescaler beyond the timer's: refused, and the
        // group keeps its PWM pulses.
        f.rcout->enable_ch(3);
        f.rcout->force_safety_off();
        // Dividing 84 MHz by the largest 16-bit prescaler, 65536, still leaves about 1282 Hz, or
        // some 128 timer ticks for one bit at 10 baud.
        EXPECT_FALSE(f.rcout->serial_setup_output(3, 10, 1U << 3));
        f.rcout->write(3, 1500);
        EXPECT_EQ(f.timers.pwm_high_us(3), 1500.0);
        EXPECT_EQ(chThdGetPriorityX(), NORMALPRIO);
    }));
    // Exactly one message: only the clock mismatch is reported, while the refusals before it are
    // silent. Output 3 appears in it by its group, outputs 4 to 6 counted from 1.
    EXPECT_EQ(f.services.texts,
              (std::vector<std::string>{"3 Chan 4 to 6, PWM: failed to match clock speed"}));
}

TEST(RCOutputSerial, RatesBeyondOneBitPerMicrosecondAreRefused)
{
    // The receive side times bits in whole microseconds.
    const uint32_t rates[] = {1000001, 2000000, 4000000};
    for (uint32_t baud : rates) {
        OutputFixture f;
        ASSERT_TRUE(f.run([&] {
            f.rcout->enable_ch(3);
            EXPECT_FALSE(f.rcout->serial_setup_output(3, baud, 1U << 3)) << baud;
            const uint8_t b = 0x55;
            EXPECT_FALSE(f.rcout->serial_write_bytes(&b, 1)) << baud;
            // A refused setup must not leave the caller at the raised priority, since no
            // serial_end() follows here.
            EXPECT_EQ(chThdGetPriorityX(), NORMALPRIO) << baud;
        }));
    }
}

TEST(RCOutputSerial, DshotPausesWhileTheSerialPortIsActive)
{
    OutputFixture f;
    uint32_t during = 1, after = 0;
    ASSERT_TRUE(f.run([&] {
        f.services.armed = true;
        for (uint8_t ch = 0; ch < 3; ch++) {
            f.rcout->enable_ch(ch);
        }
        f.rcout->force_safety_off();
        f.rcout->set_dshot_rate(2, 400);
        f.rcout->set_output_mode(0x7, RCOutput::MODE_PWM_DSHOT600);
        f.rcout->write(0, 1500);
        f.loop_for(4, 2500);
        ASSERT_TRUE(f.rcout->serial_setup_output(0, 19200, 0x7));
        // Read after setup has returned, so frames sent before the port took over are not counted
        // as sent during it.
        const uint32_t before = f.escs.frames(0);
        f.loop_for(10, 2500);
        during = f.escs.frames(0) - before;
        f.rcout->serial_end();
        const uint32_t resumed = f.escs.frames(0);
        f.loop_for(10, 2500);
        after = f.escs.frames(0) - resumed;
        // The width was written only once, before the port was opened, so the value 1048 shows
        // that it outlasted the serial session.
        EXPECT_EQ(f.escs.last_frame(0).value, 1048);
    }));
    EXPECT_EQ(during, 0u);
    // Ten loops of two frames make 20; one fewer is accepted because the count starts wherever
    // serial_end() falls in the frame period.
    EXPECT_GE(after, 19u);
}

} // namespace
