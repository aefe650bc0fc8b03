// Pulse-width capture on a GPIO pin.

#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Kept at file level because record_text is a plain function with no fixture to write to. It
// outlives each test, so SetUp must clear it or the checks for exactly one message would count
// older ones.
std::vector<std::string> texts;

void record_text(uint8_t severity, const char *text)
{
    texts.push_back(std::to_string(severity) + ":" + text);
}

class PWMSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        texts.clear();
        HK_HAL::StatusTextSink::set(record_text);
    }
    hal_test::FakeGPIO &gpio() { return hal_test::drivers().gpio; }
    // Calls the handler directly with a rising and then a falling edge. The width exists only as
    // the difference of the two timestamps, so no clock has to move.
    void pulse(HK_HAL::PWMSource &src, uint32_t start_us, uint32_t width_us)
    {
        src.irq_handler(5, true, start_us);
        src.irq_handler(5, false, start_us + width_us);
    }
};

TEST_F(PWMSourceTest, MeasuresLastAndAverageWidths)
{
    HK_HAL::PWMSource src;
    ASSERT_TRUE(src.set_pin(5, "RPM"));
    ASSERT_EQ(gpio().attaches.size(), 1U);
    EXPECT_EQ(gpio().attaches[0].mode, HK_HAL::GPIO::INTERRUPT_BOTH);

    EXPECT_EQ(src.get_pwm_avg_us(), 0) << "no pulse yet";
    pulse(src, 1000, 1500);
    pulse(src, 5000, 1700);
    // The last pulse already ended at 6700. Measured from its old start at 5000, this edge would
    // give a width of 4000 and raise the average from 1600 to 2400.
    src.irq_handler(5, false, 9000); // falling edge without a start: ignored
    EXPECT_EQ(src.get_pwm_us(), 1700);
    EXPECT_EQ(src.get_pwm_us(), 0) << "cleared by the read";
    // (1500 + 1700) / 2 = 1600. The reads of the last width above did not clear the average, so
    // each getter resets only its own result.
    EXPECT_EQ(src.get_pwm_avg_us(), 1600);
    EXPECT_EQ(src.get_pwm_avg_us(), 0) << "no pulse since the last average";
    EXPECT_EQ(hal_test::drivers().scheduler.interrupts_disabled, 0);
}

TEST_F(PWMSourceTest, PinChangesAndFailures)
{
    HK_HAL::PWMSource src;
    ASSERT_TRUE(src.set_pin(5, "RPM"));
    EXPECT_TRUE(src.set_pin(5, "RPM")) << "same pin: unchanged";
    EXPECT_EQ(gpio().attaches.size(), 1U);

    // False here means that no pin is in use, even though the detach worked. The detach is
    // recorded as one more attach, without a handler.
    EXPECT_FALSE(src.set_pin(0, "RPM")) << "pin 0 is none";
    EXPECT_EQ(gpio().attaches.size(), 2U) << "old pin detached";
    EXPECT_FALSE(gpio().attaches[1].has_handler);

    gpio().accept_functor = false;
    EXPECT_FALSE(src.set_pin(7, "WNDVN"));
    ASSERT_EQ(texts.size(), 1U);
    EXPECT_EQ(texts[0], "4:WNDVN: Failed to attach interrupt to 7");
}

TEST_F(PWMSourceTest, DetachFailureIsReported)
{
    HK_HAL::PWMSource src;
    ASSERT_TRUE(src.set_pin(5, "RPM"));
    // Both forms must be refused, because a detach falls back to the plain function when the
    // functor is not accepted. The message names the old pin 5, not the requested -1.
    gpio().accept_functor = false;
    gpio().accept_proc = false;
    (void)src.set_pin(-1, "RPM");
    ASSERT_EQ(texts.size(), 1U);
    EXPECT_EQ(texts[0], "4:RPM: Failed to detach interrupt from 5");
}

TEST(GPIODetach, TriesFunctorThenPlainFunction)
{
    hal_test::reset();
    hal_test::FakeGPIO &gpio = hal_test::drivers().gpio;
    EXPECT_TRUE(gpio.detach_interrupt(3));
    ASSERT_EQ(gpio.attaches.size(), 1U);
    EXPECT_TRUE(gpio.attaches[0].functor);
    gpio.accept_functor = false;
    EXPECT_TRUE(gpio.detach_interrupt(3));
    // Refused attempts are recorded too: one entry from the first call, then the refused functor
    // and the accepted plain function from the second, 1 + 2 = 3.
    ASSERT_EQ(gpio.attaches.size(), 3U);
    EXPECT_FALSE(gpio.attaches[2].functor);
    EXPECT_EQ(gpio.attaches[2].mode, HK_HAL::GPIO::INTERRUPT_NONE);
}

} // namespace
