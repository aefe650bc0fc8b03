// The simulated board's output side: the timer/DMA waveform model, the
// DShot decoder and the ESC model, driven by hand-programmed registers.
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/DmaStreams.hpp"
#include "platform/stm32/Pwm.hpp"
#include "sim/board/DShotDecoder.hpp"
#include "sim/board/EscModel.hpp"
#include "sim/board/OutputTimerModel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using namespace stm32;

// Streams are numbered across both DMA controllers, eight to each, so 8 + 5 is stream 5 of DMA2.
constexpr uint8_t TIM1_UP_STREAM = 8 + 5;
constexpr uint8_t TIM1_UP_CHANNEL = 6;

struct Recorder : sim::BurstObserver {
    std::vector<sim::OutputBurst> bursts;
    void burst(const sim::OutputBurst &b) override { bursts.push_back(b); }
};

// Records transfer completions. The members are static because the interrupt callback is a plain
// function, so a test has to zero count before its run.
struct Done {
    static uint64_t at_us;
    static int count;
    static void isr(void *, uint32_t)
    {
        at_us = HK_HostKernel::now_us();
        count++;
    }
};
uint64_t Done::at_us;
int Done::count;

// Builds a DShot packet: 11 bits of value, the telemetry bit, then a 4-bit checksum that is the
// XOR of the three nibbles before it. For 1048 without telemetry v is 0x830, the checksum is 0 ^ 3
// ^ 8 = 0xB and the packet is 0x830B.
uint16_t dshot_packet(uint16_t value, bool telem)
{
    const uint16_t v = uint16_t((value << 1) | (telem ? 1 : 0));
    return uint16_t((v << 4) | ((v ^ (v >> 4) ^ (v >> 8)) & 0xF));
}

// TIM1 at 4.8 MHz, 8 ticks a slot (DShot600), burst into CCR1..CCR4.
struct BurstBench {
    PWMConfig cfg = {4800000,
                     8,
                     {{PWM_OUTPUT_ACTIVE_HIGH},
                      {PWM_COMPLEMENTARY_OUTPUT_ACTIVE_HIGH},
                      {PWM_COMPLEMENTARY_OUTPUT_ACTIVE_HIGH},
                      {0}},
                     TIM_DIER_UDE};
    PWMDriver drv = {1, PWMState::STOP, nullptr, 0};
    // 19 rows of four compare values, one row a slot: an idle slot, 16 bits and two idle slots at
    // the end. The DMA reads it during the burst, so the bench must live until the burst is over.
    uint32_t buffer[19 * 4] = {};

    // Writes one channel's column, highest bit first; pos 0 to 3 stands for CCR1 to CCR4. A 1 is
    // high for 6 of 8 ticks and a 0 for 3. With pos 2 the first bit lands in buffer[(0 + 1) * 4 +
    // 2], that is buffer[6].
    void fill(uint8_t pos, uint16_t packet)
    {
        for (int i = 0; i < 16; i++) {
            buffer[(i + 1) * 4 + pos] = (packet & (0x8000 >> i)) ? 6 : 3;
        }
    }
    void send(uint8_t request_channel)
    {
        // Only the memory address advances. Each word goes to the same DMAR address, and the timer
        // passes it on to the next compare register of the burst.
        dmaStreamSetPeripheral(TIM1_UP_STREAM, tim_dmar_address(1));
        dmaStreamSetMemory0(TIM1_UP_STREAM, buffer);
        dmaStreamSetTransactionSize(TIM1_UP_STREAM, 19 * 4);
        dmaStreamSetMode(TIM1_UP_STREAM, STM32_DMA_CR_CHSEL(request_channel) |
                                             STM32_DMA_CR_DIR_M2P | STM32_DMA_CR_MINC |
                                             STM32_DMA_CR_TCIE);
        // Four registers from CCR1 on are written per update event, which matches the four words
        // of a buffer row.
        tim_reg_write(1, TimReg::DCR, TIM_DCR_DBA(TimReg::CCR1) | TIM_DCR_DBL(4));
        // Enabled last, when the stream and the timer's burst setup are complete.
        dmaStreamEnable(TIM1_UP_STREAM);
    }
};

// Attaches the model inside the kernel run, before the body touches a register, and detaches it
// once the run is over. The body's locals are gone by then, so results must be stored in variables
// of the test.
void run_on_board(sim::OutputTimerModel &model, const std::function<void()> &body)
{
    HK_HostKernel::Options o;
    o.duration_us = 5000000;
    HK_HostKernel::run(o, [&] {
        model.attach();
        body();
    });
    model.detach();
}

TEST(OutputTimerModel, BurstReachesItsPinsAndCompletes)
{
    sim::OutputTimerModel model;
    Recorder rec;
    model.add_observer(&rec);
    Done::count = 0;
    uint64_t started = 0;
    run_on_board(model, [&] {
        BurstBench b;
        pwmStart(&b.drv, &b.cfg);
        b.fill(0, dshot_packet(1048, false)); // out 3 (CH1)
        b.fill(2, dshot_packet(48, true));    // out 1 (CH3N)
        ASSERT_TRUE(dmaStreamAllocate(TIM1_UP_STREAM, 10, Done::isr, nullptr));
        started = HK_HostKernel::now_us();
        b.send(TIM1_UP_CHANNEL);
        // Outlasts the burst of about 32 us, so that b and its buffer still exist while the DMA
        // reads them.
        chThdSleepMicroseconds(100);
    });
    // The fourth channel is off in the config and reports nothing.
    ASSERT_EQ(rec.bursts.size(), 3u); // outputs 1, 2 and 3 of TIM1
    // 0xFFFF doesn't fit in 11 bits, so it marks an output for which no frame was decoded.
    std::vector<uint16_t> values(3, 0xFFFF);
    for (const sim::OutputBurst &b : rec.bursts) {
        sim::DShotFrame f;
        if (sim::DShotDecoder::decode(b, f)) {
            EXPECT_TRUE(f.checksum_ok);
            EXPECT_DOUBLE_EQ(f.bit_rate_hz, 600000.0);
            // Outputs count from 0 here: CH3N is index 0 and CH1 is index 2.
            values[b.output] = f.value;
        }
        EXPECT_EQ(b.active_ticks.size(), 19u);
    }
    EXPECT_EQ(values, (std::vector<uint16_t>{48, 0xFFFF, 1048})); // output 2 carries no frame
    EXPECT_EQ(Done::count, 1);
    // 19 slots * 8 ticks / 4.8 MHz = 31.67 us.
    EXPECT_EQ(Done::at_us - started, 32u); // 19 slots of 1.667 us, rounded up
}

TEST(OutputTimerModel, MisdirectedOrStoppedBurstsSendNothing)
{
    struct Case {
        const char *what;
        uint8_t request_channel;
        bool moe_off;
        bool disable_early;
        size_t bursts;
        int completions;
    };
    // A wrong request channel never gets a request, so nothing moves and nothing completes. With
    // the main output off the DMA still runs to its end, but the pins stay silent. A stream
    // disabled midway has already been reported as a burst, yet never completes.
    const Case cases[] = {
        {"right request", TIM1_UP_CHANNEL, false, false, 3, 1},
        {"wrong request channel", 3, false, false, 0, 0},
        {"main output off", TIM1_UP_CHANNEL, true, false, 0, 1},
        {"disabled before the end", TIM1_UP_CHANNEL, false, true, 3, 0},
    };
    for (const Case &c : cases) {
        sim::OutputTimerModel model;
        Recorder rec;
        model.add_observer(&rec);
        Done::count = 0;
        run_on_board(model, [&] {
            BurstBench b;
            pwmStart(&b.drv, &b.cfg);
            if (c.moe_off) {
                tim_reg_write(1, TimReg::BDTR, 0);
            }
            b.fill(0, dshot_packet(100, false));
            ASSERT_TRUE(dmaStreamAllocate(TIM1_UP_STREAM, 10, Done::isr, nullptr));
            b.send(c.request_channel);
            if (c.disable_early) {
                // 10 us is six slots into the 19.
                chThdSleepMicroseconds(10);
                dmaStreamDisable(TIM1_UP_STREAM);
            }
            chThdSleepMicroseconds(100);
        });
        EXPECT_EQ(rec.bursts.size(), c.bursts) << c.what;
        EXPECT_EQ(Done::count, c.completions) << c.what;
    }
}

TEST(OutputTimerModel, ComplementaryPinsFollowTheirOwnEnable)
{
    sim::OutputTimerModel model;
    // -1 can't be mistaken for the 0.0 expected of an idle pin.
    double out1 = -1, out2 = -1, out3 = -1;
    run_on_board(model, [&] {
        // CH3 enabled on its main output only: PB1 (CH3N) stays idle.
        PWMConfig cfg = {1000000,
                         20000,
                         {{PWM_OUTPUT_ACTIVE_HIGH},
                          {PWM_COMPLEMENTARY_OUTPUT_ACTIVE_HIGH},
                          {PWM_OUTPUT_ACTIVE_HIGH},
                          {0}},
                         0};
        PWMDriver drv = {1, PWMState::STOP, nullptr, 0};
        pwmStart(&drv, &cfg);
        // At 1 MHz a tick is a microsecond, so the compare values read back directly as pulse
        // widths. Channel 2 gets 1700 although its pin, output 0, is on the complementary side
        // that the config leaves off.
        pwmEnableChannel(&drv, 0, 1500);
        pwmEnableChannel(&drv, 1, 1200);
        pwmEnableChannel(&drv, 2, 1700);
        out1 = model.pwm_high_us(0);
        out2 = model.pwm_high_us(1);
        out3 = model.pwm_high_us(2);
    });
    EXPECT_EQ(out1, 0.0);
    EXPECT_EQ(out2, 1200.0);
    EXPECT_EQ(out3, 1500.0);
}

TEST(OutputTimerModel, DshotPinsReadAsPulseWidthsWhileFresh)
{
    sim::OutputTimerModel model;
    // Both start at values the checks below reject, so a body that ends early can't pass.
    uint16_t fresh = 0, stale = 1;
    bool read_as_duty = true;
    run_on_board(model, [&] {
        BurstBench b;
        pwmStart(&b.drv, &b.cfg);
        b.fill(0, dshot_packet(1048, false));
        ASSERT_TRUE(dmaStreamAllocate(TIM1_UP_STREAM, 10, Done::isr, nullptr));
        b.send(TIM1_UP_CHANNEL);
        chThdSleepMicroseconds(100);
        fresh = model.pulse_width_us(2);
        double duty = 0.0;
        // Its timer's bit period is far below a millisecond, yet it carries
        // frames, not a brushed motor's duty.
        read_as_duty = model.motor_duty(2, duty);
        // Longer than the 100 ms for which a frame counts as fresh.
        chThdSleepMilliseconds(150);
        stale = model.pulse_width_us(2);
    });
    // 1048 lies 1000 steps above 48, the lowest throttle value, which is halfway through the range
    // up to 2047 and so 1500 us.
    EXPECT_EQ(fresh, 1500);
    EXPECT_FALSE(read_as_duty);
    EXPECT_EQ(stale, 0); // no frames for 100 ms: the ESC sees nothing
}

// Builds the burst as an observer would receive it, without a timer or DMA, so the decoder and the
// ESC model can be tested outside a kernel run.
sim::OutputBurst frame_burst(uint8_t out, uint16_t packet)
{
    sim::OutputBurst b{out, 0, 4800000, 8, false, std::vector<uint32_t>(19, 0)};
    for (int i = 0; i < 16; i++) {
        b.active_ticks[i + 1] = (packet & (0x8000 >> i)) ? 6 : 3;
    }
    return b;
}

TEST(DShotDecoder, FramesAndBrokenFrames)
{
    struct Case {
        uint16_t packet;
        bool decodes;
        uint16_t value;
        bool telemetry;
        bool checksum_ok;
    };
    // A frame with a wrong checksum still decodes and returns true, so callers have to look at
    // checksum_ok. Flipping 0x0001 damages the checksum itself; flipping 0x0100 hits bit 3 of the
    // value, because the value starts at bit 5, and 1048 becomes 1040.
    const Case cases[] = {
        {dshot_packet(1048, false), true, 1048, false, true},
        {dshot_packet(13, true), true, 13, true, true},
        {dshot_packet(2047, false), true, 2047, false, true},
        {uint16_t(dshot_packet(1048, false) ^ 0x0001), true, 1048, false, false}, // bad checksum
        {uint16_t(dshot_packet(1048, false) ^ 0x0100), true, 1048 ^ 0x08, false, false},
    };
    for (const Case &c : cases) {
        sim::DShotFrame f;
        EXPECT_EQ(sim::DShotDecoder::decode(frame_burst(0, c.packet), f), c.decodes);
        EXPECT_EQ(f.value, c.value);
        EXPECT_EQ(f.telemetry, c.telemetry);
        EXPECT_EQ(f.checksum_ok, c.checksum_ok);
    }
    sim::DShotFrame f;
    sim::OutputBurst idle{0, 0, 4800000, 8, false, std::vector<uint32_t>(19, 0)};
    EXPECT_FALSE(sim::DShotDecoder::decode(idle, f));
    sim::OutputBurst short_burst = frame_burst(0, dshot_packet(1, true));
    // Ten slots can't hold the 16 bits of a frame.
    short_burst.active_ticks.resize(10);
    EXPECT_FALSE(sim::DShotDecoder::decode(short_burst, f));
}

TEST(EscModel, SettingsNeedSixFramesInARow)
{
    struct Case {
        uint8_t command;
        int frames;
        bool applied;
    };
    // A case with 5 frames sees the command ten times in all, 5 before and 5 after the throttle
    // frame, and still must not apply it. Settings that were applied outlast the throttle frame.
    const Case cases[] = {
        {10, 5, false}, {10, 6, true}, {21, 6, true}, {13, 12, true}, {21, 3, false}};
    for (const Case &c : cases) {
        sim::EscModel esc;
        for (int i = 0; i < c.frames; i++) {
            esc.burst(frame_burst(1, dshot_packet(c.command, true)));
        }
        // An interrupted run starts counting again.
        esc.burst(frame_burst(1, dshot_packet(1000, false)));
        for (int i = 0; i < 5; i++) {
            esc.burst(frame_burst(1, dshot_packet(c.command, true)));
        }
        const bool applied = c.command == 10   ? esc.mode_3d(1)
                             : c.command == 21 ? esc.reversed(1)
                                               : esc.extended_telemetry(1);
        EXPECT_EQ(applied, c.applied) << int(c.command) << " x" << c.frames;
        // Each valid command frame counts, whether or not the run got long enough to apply the
        // setting.
        EXPECT_EQ(esc.command_count(1, c.command), uint32_t(c.frames + 5));
    }
    sim::EscModel esc;
    // Flipping the lowest bit breaks the checksum: the frame counts as bad and never as a command.
    esc.burst(frame_burst(0, uint16_t(dshot_packet(10, true) ^ 1)));
    EXPECT_EQ(esc.bad_frames(0), 1u);
    EXPECT_EQ(esc.command_count(0, 10), 0u);
    // A command without the telemetry bit is a throttle of 0..47, not a command.
    esc.burst(frame_burst(0, dshot_packet(3, false)));
    EXPECT_EQ(esc.beeps(0), 0u);
}

} // namespace
