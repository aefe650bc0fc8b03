// Buttons on a fake board: pin debounce in the timer, PWM hysteresis,
// auxiliary functions on the first update and on changes, reports, and
// the arming check's texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/button/HK_Button.hpp"

namespace {

struct Lock : HK_HAL::Semaphore {
    bool take(uint32_t) override { return true; }
    bool take_nonblocking() override { return true; }
    bool give() override { return true; }
};

struct FakeBoard : HK_Button::Board {
    uint64_t now_ms = 1000;
    uint8_t levels[256] = {};
    uint16_t widths[4] = {};
    std::vector<Functor<void>> timers;
    struct Aux {
        int16_t function;
        bool high;
        uint64_t t_ms;
    };
    std::vector<Aux> aux;
    struct Report {
        uint32_t boot_ms, last_change_ms;
        uint8_t state;
    };
    std::vector<Report> reports;
    std::vector<uint8_t> pullups;

    uint64_t millis64() override { return now_ms; }
    bool valid_pin(uint8_t pin) override { return pin >= 50 && pin <= 55 ? pin == 55 : pin < 100; }
    void pin_input_pullup(uint8_t pin) override { pullups.push_back(pin); }
    uint8_t read_pin(uint8_t pin) override { return levels[pin]; }
    bool pin_to_servo_channel(uint8_t pin, uint8_t &ch) override
    {
        // GPIO 50..55 are servo outputs 1..6.
        if (pin >= 50 && pin <= 55) {
            ch = uint8_t(pin - 50);
            return true;
        }
        return false;
    }
    void pwm_set_pin(uint8_t, int16_t) override {}
    uint16_t pwm_width_us(uint8_t i) override { return widths[i]; }
    void register_timer(Functor<void> proc) override { timers.push_back(proc); }
    HK_HAL::Semaphore *new_semaphore() override { return new Lock; }
    void run_aux_function(int16_t f, bool high) override { aux.push_back({f, high, now_ms}); }
    void send_button_change(uint32_t boot_ms, uint32_t last_ms, uint8_t state) override
    {
        reports.push_back({boot_ms, last_ms, state});
    }

    // ms of time with the timer each ms and the 5 Hz update every 200 ms.
    void run(HK_Button &b, uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; i++) {
            now_ms++;
            for (auto &t : timers) {
                t();
            }
            if (now_ms % 200 == 0) {
                b.update();
            }
        }
    }
};

class ButtonTest : public ::testing::Test {
protected:
    FakeBoard board;
    HK_Button button{board};
    void SetUp() override
    {
        button.params().enable.set(1);
        button.params().pin[0].set(55);
        button.params().function[0].set(30);
        board.levels[55] = 1; // pulled up: released
        board.now_ms = 999;
    }
};

TEST_F(ButtonTest, PinDebounceAndFunctions)
{
    button.params().options[0].set(HK_Button::OPT_INVERT); // pressed pulls low
    board.run(button, 1);                                  // first update at 1000
    ASSERT_EQ(board.aux.size(), 1U);                       // every function at once
    EXPECT_EQ(board.aux[0].function, 30);
    EXPECT_FALSE(board.aux[0].high);
    EXPECT_EQ(board.pullups.back(), 55);

    // A 30 ms blip does nothing.
    board.run(button, 100);
    board.levels[55] = 0;
    board.run(button, 30);
    board.levels[55] = 1;
    board.run(button, 500);
    EXPECT_EQ(board.aux.size(), 1U);

    // Held low: HIGH once stable for 50 ms, seen at the next 5 Hz update.
    const uint64_t pressed_ms = board.now_ms;
    board.levels[55] = 0;
    board.run(button, 400);
    ASSERT_EQ(board.aux.size(), 2U);
    EXPECT_TRUE(board.aux[1].high);
    EXPECT_GE(board.aux[1].t_ms - pressed_ms, 50U);
    EXPECT_LE(board.aux[1].t_ms - pressed_ms, 260U);
    board.levels[55] = 1;
    board.run(button, 400);
    ASSERT_EQ(board.aux.size(), 3U);
    EXPECT_FALSE(board.aux[2].high);
}

TEST_F(ButtonTest, ReportsOnceASecondForTheReportTime)
{
    board.run(button, 1);
    EXPECT_TRUE(board.reports.empty()); // nothing changed yet
    board.levels[55] = 0;
    board.run(button, 15000);
    // A change at about 1.05 s: reports for 10 s, one a second.
    ASSERT_GE(board.reports.size(), 10U);
    ASSERT_LE(board.reports.size(), 11U);
    for (size_t i = 1; i < board.reports.size(); i++) {
        EXPECT_GE(board.reports[i].boot_ms - board.reports[i - 1].boot_ms, 1000U);
    }
    EXPECT_EQ(board.reports[0].state, 0); // the pad's level: low
    EXPECT_LT(board.reports.back().boot_ms - board.reports[0].last_change_ms, 10000U);
}

TEST_F(ButtonTest, PwmButtonHysteresis)
{
    button.params().options[0].set(HK_Button::OPT_PWM_INPUT);
    const struct {
        uint16_t width_us;
        bool pressed;
    } steps[] = {
        {1500, false}, {1850, true},  {1500, true}, // stays pressed in the band
        {1250, true},  {1150, false}, {1799, false},
        {1801, true},  {2300, false}, // outside the valid range releases
        {1850, true},  {700, false},
    };
    board.run(button, 1);
    for (const auto &s : steps) {
        SCOPED_TRACE(s.width_us);
        board.widths[0] = s.width_us;
        board.run(button, 400); // two updates: past the 50 ms hold
        EXPECT_EQ(button.pwm_state() != 0, s.pressed);
    }
}

TEST_F(ButtonTest, ArmingCheckNamesTheServoOutput)
{
    char buf[60];
    EXPECT_TRUE(button.arming_checks(sizeof(buf), buf));
    button.params().pin[1].set(54); // servo output 5, not free as a GPIO
    EXPECT_FALSE(button.arming_checks(sizeof(buf), buf));
    EXPECT_STREQ(buf, "BTN_PIN2=54, set SERVO5_FUNCTION=-1");
    button.params().pin[1].set(120);
    EXPECT_FALSE(button.arming_checks(sizeof(buf), buf));
    EXPECT_STREQ(buf, "BTN_PIN2=120 invalid");
    button.params().enable.set(0);
    EXPECT_TRUE(button.arming_checks(sizeof(buf), buf));
}

} // namespace
