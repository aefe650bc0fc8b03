// ToneObserver (tests): what the buzzer on TIM5 channel 1 (PA0) plays,
// read from the timer's registers as a scope on the pin would see it:
// frequency = input clock / (PSC + 1) / (ARR + 1), duty = CCR1 / (ARR + 1),
// silent when the channel's output is disabled or its compare value is 0.
//
// Any context; reads only.
#pragma once

#include "platform/stm32/TimerRegisters.hpp"

namespace board_test {

class ToneObserver {
public:
    static constexpr unsigned TIMER = 5;

    // 0 when silent.
    static float frequency_hz()
    {
        if (silent()) {
            return 0.0f;
        }
        const float clock = float(stm32::tim_input_clock_hz(TIMER));
        const float psc = float(stm32::tim_reg_read(TIMER, stm32::TimReg::PSC));
        const float arr = float(stm32::tim_reg_read(TIMER, stm32::TimReg::ARR));
        return clock / (psc + 1.0f) / (arr + 1.0f);
    }
    // 0..1; 0 when silent.
    static float duty()
    {
        if (silent()) {
            return 0.0f;
        }
        const float arr = float(stm32::tim_reg_read(TIMER, stm32::TimReg::ARR));
        return float(stm32::tim_reg_read(TIMER, stm32::TimReg::CCR1)) / (arr + 1.0f);
    }

private:
    static bool silent()
    {
        const uint32_t ccer = stm32::tim_reg_read(TIMER, stm32::TimReg::CCER);
        return (ccer & stm32::TIM_CCER_CCE(0)) == 0 ||
               stm32::tim_reg_read(TIMER, stm32::TimReg::CCR1) == 0;
    }
};

} // namespace board_test
