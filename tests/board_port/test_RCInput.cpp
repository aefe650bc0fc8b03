// RC input: captured PPM pulses reach the decoder's pulse entry point, the
// capture queue pairs records, overcaptures show as a gap, and decoded
// frames are handed to readers.
#include "board_port/RCInput.hpp"
#include "sim/board/PulseTrainGenerator.hpp"
#include "tests/board_port/BusFixture.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// rcin.init() takes no pin, so these tests rely on its capture input being this pad.
const stm32::ioline_t PB5 = stm32::PAL_LINE(stm32::PORT_B, 5);

// Records what RCInput sends to a decoder and answers with what the test has put into its fields.
// Those are public so that a test can change them between ticks.
class FakeDecoder : public ChibiOS::RCInput::Decoder {
public:
    void init() override { inits++; }
    void process_pulse(uint32_t s0, uint32_t s1) override { pulses.emplace_back(s0, s1); }
    // Reports a pending frame once and clears it, so setting pending stands for exactly one
    // decoded frame however many ticks follow.
    bool new_input() override
    {
        const bool n = pending;
        pending = false;
        return n;
    }
    uint8_t num_channels() override { return nchan; }
    // Each value carries its own index, 1017 for channel 17, so a shifted or dropped channel shows
    // in the result.
    void read(uint16_t *values, uint8_t n) override
    {
        for (uint8_t i = 0; i < n; i++) {
            values[i] = uint16_t(1000 + i);
        }
    }
    int16_t get_RSSI() override { return 77; }
    int16_t get_rx_link_quality() override { return 88; }
    const char *protocol_name() override { return name; }
    bool locked_from_serial() override { return serial; }
    void start_bind() override { binds++; }

    std::vector<std::pair<uint32_t, uint32_t>> pulses;
    bool pending = false;
    uint8_t nchan = 0;
    const char *name = nullptr;
    bool serial = false;
    int inits = 0;
    int binds = 0;
};

struct RcFixture : ::testing::Test {
    hk_test::FreshBoard fresh;
    hk_test::RecordingServices services;
    FakeDecoder decoder;
    ChibiOS::RCInput rcin{decoder, services};

    // Plays the part of the periodic timer. The sleep lets simulated time move on so that new
    // edges arrive for the next tick; it needs the board's kernel, so call this inside
    // run_on_board.
    void run_ticks_ms(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; i++) {
            rcin._timer_tick();
            chThdSleepMilliseconds(1);
        }
    }
};

TEST_F(RcFixture, PpmPulsesReachTheDecoder)
{
    const uint16_t chans[4] = {1100, 1500, 1900, 1200};
    hk_test::run_on_board([&] {
        sim::PulseTrainGenerator ppm(PB5);
        rcin.init();
        EXPECT_EQ(decoder.inits, 1);
        ASSERT_TRUE(ppm.start_ppm(chans, 4, 20000));
        // 100 ms holds about five frames with five pairs each, four channels and the sync, well
        // above the 10 pairs asked for below.
        run_ticks_ms(100);
        ppm.stop();
        // Every pair after the first is {low pulse, high rest}, so each sum
        // is one channel's period or the sync frame remainder.
        ASSERT_GT(decoder.pulses.size(), 10u);
        std::vector<uint32_t> periods;
        for (size_t i = 1; i < decoder.pulses.size(); i++) {
            EXPECT_EQ(decoder.pulses[i].first, sim::PulseTrainGenerator::PULSE_US);
            periods.push_back(decoder.pulses[i].first + decoder.pulses[i].second);
        }
        // 20000 - 5700 = 14300, unlike any channel's width, so this period marks the start of a
        // frame.
        const uint32_t sync = 20000 - (1100 + 1500 + 1900 + 1200);
        bool seen_frame = false;
        // Adding 4 to i, not subtracting it from the unsigned size, avoids a wrap-around and skips
        // a frame that is cut off at the end.
        for (size_t i = 0; i + 4 < periods.size(); i++) {
            if (periods[i] == sync) {
                EXPECT_EQ(periods[i + 1], 1100u);
                EXPECT_EQ(periods[i + 2], 1500u);
                EXPECT_EQ(periods[i + 3], 1900u);
                EXPECT_EQ(periods[i + 4], 1200u);
                seen_frame = true;
            }
        }
        // Without this the test would pass when no sync period was ever found.
        EXPECT_TRUE(seen_frame);
    });
}

TEST_F(RcFixture, OvercaptureShowsAsAGap)
{
    const uint16_t chans[2] = {1500, 1500};
    hk_test::run_on_board([&] {
        sim::PulseTrainGenerator ppm(PB5);
        rcin.init();
        ppm.start_ppm(chans, 2, 20000);
        run_ticks_ms(30);
        ppm.inject_overcapture();
        run_ticks_ms(30);
        ppm.stop();
        // The {0, 0} record gives one pair whose second width is 0 and then
        // one pair measured from 0.
        size_t zero_seconds = 0;
        // In an ordinary pair the second width is the rest of a period, 1500 minus the low pulse
        // or longer, so a 0 can only come from the gap.
        for (const auto &p : decoder.pulses) {
            zero_seconds += p.second == 0 ? 1 : 0;
        }
        EXPECT_EQ(zero_seconds, 1u);
    });
}

TEST(SoftSigReader, NeedsTwoRecordsAndPairsThem)
{
    hk_test::FreshBoard fresh;
    ChibiOS::SoftSigReaderInt reader;
    hk_test::run_on_board([&] {
        stm32::PadHardware::drive_input(PB5, 0);
        reader.attach_capture_timer(&stm32::ICUD3, PB5);
        const uint64_t t0 = HK_HostKernel::now_us();
        struct Edge {
            uint32_t at_us;
            uint8_t level;
        };
        // Two pulses: high from +100 to +300 and from +700 to +1000.
        const Edge edges[] = {{100, 1}, {300, 0}, {700, 1}, {1000, 0}};
        for (const Edge &e : edges) {
            const uint8_t level = e.level;
            // The event runs after this loop has ended, so the lambda copies level and does not
            // refer to e.
            HK_HostKernel::schedule_event(t0 + e.at_us, "edge",
                                          [level] { stm32::PadHardware::drive_input(PB5, level); });
        }
        uint32_t s0 = 0, s1 = 0;
        chThdSleepMicroseconds(500);
        EXPECT_EQ(reader.queued(), 1u);
        EXPECT_FALSE(reader.read(s0, s1)); // one record is not enough
        chThdSleepMicroseconds(600);
        ASSERT_TRUE(reader.read(s0, s1));
        // The capture counts in 16 bits, so only the low half of the time survives: a t0 of 70000
        // would give 70100 - 65536 = 4564.
        EXPECT_EQ(s0, uint32_t(uint16_t(t0 + 100))); // from a previous count of 0
        EXPECT_EQ(s1, 200u);
        EXPECT_FALSE(reader.read(s0, s1));
        reader.disable();
    });
}

TEST_F(RcFixture, FramesReachReaders)
{
    hk_test::run_on_board([&] {
        EXPECT_FALSE(rcin.new_input()); // before init
        rcin.init();
        // Two more channels than the 18 that RCInput passes on, to show the cut in num_channels(),
        // in the block read and in the single read.
        decoder.nchan = 20;
        decoder.pending = true;
        decoder.name = "PPMSUM";
        chThdSleepMilliseconds(1);
        run_ticks_ms(2);
        EXPECT_TRUE(rcin.new_input());
        EXPECT_FALSE(rcin.new_input());
        EXPECT_EQ(rcin.num_channels(), 18);
        uint16_t buf[20] = {};
        EXPECT_EQ(rcin.read(buf, 20), 18);
        EXPECT_EQ(buf[17], 1017);
        EXPECT_EQ(buf[18], 0);
        EXPECT_EQ(rcin.read(uint8_t(17)), 1017);
        EXPECT_EQ(rcin.read(uint8_t(18)), 0);
        EXPECT_EQ(rcin.get_rssi(), 77);
        EXPECT_EQ(rcin.get_rx_link_quality(), 88);
        EXPECT_STREQ(rcin.protocol(), "PPMSUM");
        ASSERT_EQ(services.texts.size(), 1u);
        EXPECT_EQ(services.texts[0].text, "RCInput: decoding PPMSUM(2)");
        EXPECT_EQ(services.texts[0].severity, 7);
        decoder.serial = true;
        // No new frame is pending here. The change of source alone brings out a second message,
        // while the repeated ticks with the same source added none.
        run_ticks_ms(2);
        ASSERT_EQ(services.texts.size(), 2u);
        EXPECT_EQ(services.texts[1].text, "RCInput: decoding PPMSUM(3)");
        EXPECT_TRUE(rcin.rc_bind(0));
        EXPECT_EQ(decoder.binds, 1);
    });
}

} // namespace
