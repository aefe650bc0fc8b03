// The booted board's "rcout" thread runs the output driver's own loop: the
// driver's wait for the end of start-up is asked from that thread, and only
// once the HAL is up. An output assigned to the alarm gives its timer to the
// board's buzzer.
#include "board_port/HAL_ChibiOS.hpp"
#include "board_port/RCOutputBoardServices.hpp"
#include "board_port/RCOutputServices.hpp"
#include "hal/RCOutput.hpp"
#include "hal/Util.hpp"
#include "platform/stm32/TimerRegisters.hpp"
#include "tests/support/ToneObserver.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Output services that note which threads asked whether start-up is over,
// and answer "not yet" until the vehicle's setup() has run.
class WatchingOutputServices : public ChibiOS::RCOutputServices {
public:
    bool setup_done = false;
    std::set<std::string> askers;

    bool system_initialised() override
    {
        const char *name = chRegGetThreadNameX(chThdGetSelfX());
        askers.insert(name != nullptr ? name : "");
        return setup_done;
    }
};

class BoardOutputs : public board_test::BoardFixture {
protected:
    // boot() with the output services installed in the fresh HAL object
    // before run(), as the vehicle's static set-up does.
    void boot_with_outputs(ChibiOS::RCOutputServices &outputs, uint64_t duration_us)
    {
        chip.restart();
        board_test::restart_firmware();
        board().console = &console;
        board().set_services(&services);
        board().board_rcout().set_services(&outputs);
        HK_HostKernel::Options opts;
        opts.duration_us = duration_us;
        HK_HostKernel::run(opts, [this] {
            board_early_init();
            hal_chibios_late_init();
            board().run(0, nullptr, &vehicle);
        });
    }
};

TEST_F(BoardOutputs, RcoutThreadRunsTheOutputDriver)
{
    WatchingOutputServices outputs;
    vehicle.on_setup = [&] { outputs.setup_done = true; };
    boot_with_outputs(outputs, 200000);
    EXPECT_EQ(outputs.askers.count("rcout"), 1u);
}

// The board's own output services with output 4 (channel 3, TIM2 CH4 on
// PA3) assigned to the alarm.
class AlarmOnOutput4 : public ChibiOS::RCOutputBoardServices {
public:
    uint16_t channel_function(uint8_t chan) override { return chan == 3 ? FUNCTION_ALARM : 0; }
};

// A tone then plays on TIM2 channel 4 as a scope on PA3 would see it:
// frequency = timer clock / (PSC + 1) / (ARR + 1), duty = CCR4 / (ARR + 1);
// the buzzer's own timer (TIM5) stays silent.
TEST_F(BoardOutputs, AlarmOutputTakesTheBuzzersTone)
{
    AlarmOnOutput4 outputs;
    float hz = 0.0f;
    float duty = 0.0f;
    float tim5_hz = -1.0f;
    vehicle.on_setup = [&] {
        ASSERT_TRUE(hal.util->toneAlarm_init(0));
        hal.rcout->init();
        hal.util->toneAlarm_set_buzzer_tone(1000.0f, 1.0f, 100);
        const float clock = float(stm32::tim_input_clock_hz(2));
        const float psc = float(stm32::tim_reg_read(2, stm32::TimReg::PSC));
        const float arr = float(stm32::tim_reg_read(2, stm32::TimReg::ARR));
        hz = clock / (psc + 1.0f) / (arr + 1.0f);
        duty = float(stm32::tim_reg_read(2, stm32::TimReg::CCR4)) / (arr + 1.0f);
        tim5_hz = board_test::ToneObserver::frequency_hz();
    };
    boot_with_outputs(outputs, 200000);
    EXPECT_NEAR(hz, 1000.0f, 0.01f);
    EXPECT_NEAR(duty, 0.5f, 1e-3f);
    EXPECT_EQ(tim5_hz, 0.0f);
}

} // namespace
