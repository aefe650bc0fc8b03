// The board's numbered pins: usable pins, levels and modes, interrupts with
// time stamps, the flood guard and its retry, and the alternative pin
// configuration.
#include "board_port/GPIO.hpp"
#include "hal/DigitalSource.hpp"
#include "sim/board/PinEdgeGenerator.hpp"
#include "tests/board_port/BusFixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using stm32::PAL_LINE;
// PA8 and PC8 carry the same pad number, 8, on different ports, so they compete for one interrupt
// line. The sharing test depends on that.
const stm32::ioline_t PA8 = PAL_LINE(stm32::PORT_A, 8); // GPIO 52, servo output 3
const stm32::ioline_t PB1 = PAL_LINE(stm32::PORT_B, 1); // GPIO 50, servo output 1
const stm32::ioline_t PC8 = PAL_LINE(stm32::PORT_C, 8); // GPIO 57, servo output 8

// Collects each delivered edge in order of arrival. The functor from fn() holds a pointer to this
// object, so an Edges has to stay in place for as long as a pin is attached to it.
struct Edges {
    struct Edge {
        uint8_t pin;
        bool level;
        uint32_t t_us;
    };
    std::vector<Edge> seen;
    void on_edge(uint8_t pin, bool level, uint32_t t_us) { seen.push_back({pin, level, t_us}); }
    HK_HAL::GPIO::irq_handler_fn_t fn()
    {
        return HK_HAL::GPIO::irq_handler_fn_t::bind<Edges, &Edges::on_edge>(this);
    }
};

// services comes before gpio because gpio is constructed from it. gpio works through that same
// object, so a test changes the board's settings by assigning to services.
struct GpioFixture : ::testing::Test {
    hk_test::FreshBoard fresh;
    hk_test::RecordingServices services;
    ChibiOS::GPIO gpio{services};

    // Bit n of the mask frees servo output n, counted from 1: 1u << 3 makes output 3, GPIO 52,
    // usable. The mask has to be set before init(), which evaluates it, and a second call replaces
    // the earlier choice.
    void init_with_outputs(uint32_t mask)
    {
        services.gpio_outputs = mask;
        gpio.init();
    }
};

TEST_F(GpioFixture, ServoPinsAreUsableOnlyAsGpioOutputs)
{
    struct Case {
        uint32_t gpio_outputs;
        uint8_t pin;
        bool valid;
    };
    // GPIOs 50 to 57 are servo outputs 1 to 8 and need their mask bit: 1u << 1 frees 50 but leaves
    // 51 refused. Pins 0 and 58 are usable with an empty mask, while 49 and 59 are refused.
    const Case cases[] = {
        {0, 0, true},         {0, 58, true},       {0, 50, false}, {1u << 1, 50, true},
        {1u << 1, 51, false}, {1u << 8, 57, true}, {0, 59, false}, {0, 49, false},
    };
    for (const Case &c : cases) {
        // A new object for each case keeps pins enabled by one mask from carrying over into the
        // next.
        hk_test::RecordingServices s;
        ChibiOS::GPIO g{s};
        s.gpio_outputs = c.gpio_outputs;
        g.init();
        EXPECT_EQ(g.valid_pin(c.pin), c.valid) << int(c.pin);
    }
    uint8_t ch = 0;
    // Channels count from 0 and outputs from 1, so output 3 is channel 2. The fixture's gpio has
    // not been initialised here: the mapping does not depend on init() or on the mask.
    EXPECT_TRUE(gpio.pin_to_servo_channel(52, ch));
    EXPECT_EQ(ch, 2);
    EXPECT_FALSE(gpio.pin_to_servo_channel(0, ch));
}

TEST_F(GpioFixture, ReadsZeroUntilTheOutputIsAGpio)
{
    // The pad is driven high from outside, so the first read can give 0 only because the pin is
    // not enabled, not because of its level.
    stm32::PadHardware::drive_input(PB1, 1);
    init_with_outputs(0);
    EXPECT_EQ(gpio.read(50), 0);
    init_with_outputs(1u << 1);
    EXPECT_EQ(gpio.read(50), 1);
}

TEST_F(GpioFixture, WriteOnAnInputSelectsThePull)
{
    init_with_outputs(1u << 3);
    gpio.pinMode(52, 0);
    gpio.write(52, 1);
    EXPECT_EQ(gpio.read(52), 1); // nothing connected: the pull-up wins
    EXPECT_EQ(stm32::palReadLineMode(PA8), stm32::PAL_MODE_INPUT_PULLUP);
    gpio.pinMode(52, 0); // an input keeps its pull
    EXPECT_EQ(stm32::palReadLineMode(PA8), stm32::PAL_MODE_INPUT_PULLUP);
    gpio.write(52, 0);
    EXPECT_EQ(gpio.read(52), 0);
    gpio.pinMode(52, 1);
    gpio.write(52, 1);
    // The latch is what the output was told to drive, so write and toggle are checked without
    // relying on the pad's input level.
    EXPECT_EQ(stm32::palReadLatch(PA8), 1);
    gpio.toggle(52);
    EXPECT_EQ(stm32::palReadLatch(PA8), 0);
    // An open-drain output stays open drain.
    gpio.set_mode(52, stm32::PAL_MODE_OUTPUT_OPENDRAIN);
    gpio.pinMode(52, 1);
    EXPECT_EQ(stm32::palReadLineMode(PA8), stm32::PAL_MODE_OUTPUT_OPENDRAIN);
    uint32_t mode = 0;
    EXPECT_TRUE(gpio.get_mode(52, mode));
    EXPECT_EQ(mode, stm32::PAL_MODE_OUTPUT_OPENDRAIN);
    // The caller owns the returned source, hence the unique_ptr.
    std::unique_ptr<HK_HAL::DigitalSource> src(gpio.channel(52));
    ASSERT_TRUE(src);
    // The mask freed only output 3, so GPIO 50 is still a servo pin and gets no source.
    EXPECT_EQ(gpio.channel(50), nullptr);
}

TEST_F(GpioFixture, AttachRules)
{
    init_with_outputs(1u << 3);
    Edges e;
    struct Case {
        uint8_t pin;
        HK_HAL::GPIO::INTERRUPT_TRIGGER_TYPE mode;
        bool ok;
    };
    // The order matters: the second row attaches pin 52, and that is why the third is refused.
    const Case cases[] = {
        {52, HK_HAL::GPIO::INTERRUPT_NONE, false}, // the functor form cannot detach
        {52, HK_HAL::GPIO::INTERRUPT_RISING, true},
        {52, HK_HAL::GPIO::INTERRUPT_FALLING, false}, // already attached
        {77, HK_HAL::GPIO::INTERRUPT_RISING, false},  // not in the table
    };
    hk_test::run_on_board([&] {
        for (const Case &c : cases) {
            EXPECT_EQ(gpio.attach_interrupt(c.pin, e.fn(), c.mode), c.ok) << int(c.pin);
        }
        // Detaching frees the pin, so a new attach with another trigger is accepted.
        EXPECT_TRUE(gpio.detach_interrupt(52));
        EXPECT_TRUE(gpio.attach_interrupt(52, e.fn(), HK_HAL::GPIO::INTERRUPT_BOTH));
    });
}

// Pins of the same number on different ports share one interrupt line:
// the first to attach holds it, the other is refused and names the holder,
// and detaching the pin that does not hold the line leaves it working.
TEST_F(GpioFixture, PinsSharingAnInterruptLineDoNotTakeItFromEachOther)
{
    init_with_outputs(0x1FEu); // servo outputs 1-8 are GPIOs
    struct Pair {
        uint8_t first, second;
    };
    // The last pair repeats 52 and 57 in reverse, showing that the line goes to whoever attaches
    // first and not to a preferred port.
    const Pair pairs[] = {{0, 53}, {50, 55}, {51, 58}, {52, 57}, {57, 52}};
    Edges e;
    hk_test::run_on_board([&] {
        for (const Pair &p : pairs) {
            // Nobody may hold the line at the start of a pair. For {57, 52} this also proves that
            // the previous pair released it.
            EXPECT_EQ(gpio.line_owner(p.second), ChibiOS::GPIO::NO_PIN) << int(p.second);
            ASSERT_TRUE(gpio.attach_interrupt(p.first, e.fn(), HK_HAL::GPIO::INTERRUPT_RISING))
                << int(p.first);
            EXPECT_FALSE(gpio.attach_interrupt(p.second, e.fn(), HK_HAL::GPIO::INTERRUPT_RISING))
                << int(p.second);
            EXPECT_EQ(gpio.line_owner(p.second), p.first) << int(p.second);
            // Waiting needs the interrupt line too, so it must not displace the holder.
            EXPECT_FALSE(gpio.wait_pin(p.second, HK_HAL::GPIO::INTERRUPT_RISING, 100))
                << int(p.second);
            // Detaching a pin that holds nothing still reports success; the owner check that
            // follows shows that the line was not released.
            EXPECT_TRUE(gpio.detach_interrupt(p.second)) << int(p.second);
            EXPECT_EQ(gpio.line_owner(p.first), p.first) << int(p.first);
            EXPECT_TRUE(gpio.detach_interrupt(p.first)) << int(p.first);
        }
    });
    // Edges on the holder's pad keep arriving through all of that.
    e.seen.clear();
    hk_test::run_on_board([&] {
        sim::PinEdgeGenerator on_pa8(PA8, 0);
        sim::PinEdgeGenerator on_pc8(PC8, 0);
        gpio.pinMode(52, 0);
        gpio.pinMode(57, 0);
        ASSERT_TRUE(gpio.attach_interrupt(52, e.fn(), HK_HAL::GPIO::INTERRUPT_RISING));
        EXPECT_FALSE(gpio.attach_interrupt(57, e.fn(), HK_HAL::GPIO::INTERRUPT_RISING));
        EXPECT_TRUE(gpio.detach_interrupt(57));
        // Four edges 250 us apart, starting from low, hold two rising ones. They are over after 1
        // ms, well inside the 5 ms sleep.
        on_pa8.start(250, 4);
        chThdSleepMilliseconds(5);
        ASSERT_EQ(e.seen.size(), 2u);
        EXPECT_EQ(e.seen[0].pin, 52);
        EXPECT_EQ(e.seen[1].pin, 52);
        // Once 52 lets go, 57 may have the line.
        EXPECT_TRUE(gpio.detach_interrupt(52));
        ASSERT_TRUE(gpio.attach_interrupt(57, e.fn(), HK_HAL::GPIO::INTERRUPT_RISING));
        // Two edges hold one rising one, which brings the total from 2 to 3.
        on_pc8.start(250, 2);
        chThdSleepMilliseconds(5);
        ASSERT_EQ(e.seen.size(), 3u);
        EXPECT_EQ(e.seen[2].pin, 57);
    });
}

TEST_F(GpioFixture, EdgesArriveWithTheirLevelAndTime)
{
    init_with_outputs(1u << 3);
    Edges e;
    hk_test::run_on_board([&] {
        sim::PinEdgeGenerator gen(PA8, 0);
        gpio.pinMode(52, 0);
        ASSERT_TRUE(gpio.attach_interrupt(52, e.fn(), HK_HAL::GPIO::INTERRUPT_RISING));
        const uint64_t t0 = HK_HostKernel::now_us();
        gen.start(250, 6);
        chThdSleepMilliseconds(5);
        ASSERT_EQ(e.seen.size(), 3u);
        for (size_t i = 0; i < e.seen.size(); i++) {
            EXPECT_EQ(e.seen[i].pin, 52);
            EXPECT_TRUE(e.seen[i].level);
            // Edges come at 250, 500, 750 us and so on, and the rising ones are the first, third
            // and fifth: 250, 750 and 1250 us after t0. The cast matches the handler's 32-bit time
            // stamp.
            EXPECT_EQ(e.seen[i].t_us, uint32_t(t0 + 250 * (2 * i + 1)));
        }
    });
}

TEST_F(GpioFixture, WaitPinReturnsOnTheEdgeOrTimesOut)
{
    init_with_outputs(1u << 3);
    hk_test::run_on_board([&] {
        sim::PinEdgeGenerator gen(PA8, 0);
        gen.start(500, 1);
        const uint64_t t0 = HK_HostKernel::now_us();
        EXPECT_TRUE(gpio.wait_pin(52, HK_HAL::GPIO::INTERRUPT_RISING, 20000));
        EXPECT_EQ(HK_HostKernel::now_us() - t0, 500u);
        // The generator has no edges left, so this wait runs to its limit. The 30 ms are added to
        // the 500 us already spent in the first wait.
        EXPECT_FALSE(gpio.wait_pin(52, HK_HAL::GPIO::INTERRUPT_RISING, 100000));
        EXPECT_EQ(HK_HostKernel::now_us() - t0, 500u + 30000u); // capped at 30 ms
    });
}

// 200 kHz of edges for 150 ms: disabled within the first 100 ms, reported
// once, held off while armed and retried about 10 s after disarming.
TEST_F(GpioFixture, FloodGuardDisablesReportsAndRetries)
{
    init_with_outputs(1u << 3);
    Edges e;
    hk_test::run_on_board([&] {
        sim::PinEdgeGenerator gen(PA8, 0);
        ASSERT_TRUE(gpio.attach_interrupt(52, e.fn(), HK_HAL::GPIO::INTERRUPT_BOTH));
        services.armed = true;
        // The quota has to be granted before the edges start, because handler calls are counted
        // against it.
        gpio.timer_tick(); // quota granted
        gen.start(5, 30000);
        chThdSleepMilliseconds(100);
        // The generator runs for 30000 x 5 us = 150 ms, so edges are still arriving when the mask
        // is checked.
        EXPECT_TRUE(stm32::PadHardware::irq_masked(PA8));
        EXPECT_LE(e.seen.size(), size_t(ChibiOS::GPIO::ISR_QUOTA));
        const size_t calls = e.seen.size();
        // 150 ticks of 100 ms make 15 s, longer than the retry delay of about 10 s, so only the
        // armed state can be keeping the pin off. The single text afterwards shows that the report
        // is not repeated on each tick.
        for (int tick = 0; tick < 150; tick++) {
            gpio.timer_tick();
            chThdSleepMilliseconds(100);
        }
        EXPECT_EQ(e.seen.size(), calls); // armed: it stays off
        ASSERT_EQ(services.texts.size(), 1u);
        EXPECT_EQ(services.texts[0].text, "ISR flood on pin 52");
        EXPECT_EQ(services.texts[0].severity, 3);
        EXPECT_TRUE(hk_test::internal_error_set(HK_InternalError::error_t::gpio_isr));
        char buf[50] = {};
        EXPECT_FALSE(gpio.arming_checks(sizeof(buf), buf));
        EXPECT_STREQ(buf, "Pin 52 disabled (ISR flood)");

        services.armed = false;
        int ticks = 0;
        // The limit of 200 ticks, or 20 s, ends the loop if the pin is never retried.
        while (stm32::PadHardware::irq_masked(PA8) && ticks < 200) {
            gpio.timer_tick();
            chThdSleepMilliseconds(100);
            ticks++;
        }
        EXPECT_EQ(ticks, 99); // the state counts from 1 to 100
        ASSERT_EQ(services.texts.size(), 2u);
        EXPECT_EQ(services.texts[1].text, "Retrying pin 52 after ISR flood");
        EXPECT_EQ(services.texts[1].severity, 5);
        EXPECT_TRUE(gpio.arming_checks(sizeof(buf), buf));
        // With both edges selected, each of the two counts, so the retried pin delivers exactly
        // two more calls.
        gen.start(1000, 2);
        chThdSleepMilliseconds(3);
        EXPECT_EQ(e.seen.size(), calls + 2);
    });
}

TEST_F(GpioFixture, AlternativeConfigurationMovesI2c2)
{
    struct Case {
        uint8_t alt;
        stm32::ioline_t line;
        ChibiOS::GPIO::PeripheralKind kind;
        uint8_t instance;
        stm32::ioline_t expected;
    };
    const stm32::ioline_t PB10 = PAL_LINE(stm32::PORT_B, 10), PB11 = PAL_LINE(stm32::PORT_B, 11);
    // With alternative 1, PB10 and PB11 are withdrawn from their default use and become the clock
    // and data lines of I2C 2. PB1 is not part of the change and resolves to itself.
    const Case cases[] = {
        {0, PB10, ChibiOS::GPIO::KIND_GPIO, 3, PB10},
        {1, PB10, ChibiOS::GPIO::KIND_GPIO, 3, stm32::PAL_NOLINE},
        {1, PB11, ChibiOS::GPIO::KIND_GPIO, 3, stm32::PAL_NOLINE},
        {1, stm32::PAL_NOLINE, ChibiOS::GPIO::KIND_I2C_SCL, 2, PB10},
        {1, stm32::PAL_NOLINE, ChibiOS::GPIO::KIND_I2C_SDA, 2, PB11},
        {1, PB1, ChibiOS::GPIO::KIND_GPIO, 0, PB1},
    };
    for (const Case &c : cases) {
        // The setting is read at each lookup, so no init() is needed between cases.
        services.alt = c.alt;
        EXPECT_EQ(gpio.resolve_alt_config(c.line, c.kind, c.instance), c.expected);
    }
    services.alt = 1;
    // init() has to apply the same choice to the pads themselves, which is why their modes are
    // read back.
    gpio.init();
    EXPECT_EQ(stm32::palReadLineMode(PB10), stm32::PAL_MODE_ALTERNATE(4) | 4u | 32u);
    EXPECT_EQ(stm32::palReadLineMode(PB11), stm32::PAL_MODE_ALTERNATE(4) | 4u | 32u);
}

} // namespace
