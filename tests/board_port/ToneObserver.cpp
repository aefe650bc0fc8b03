/*
 * Works out the tone from the live timer registers on each call and keeps no state. Both methods
 * ask silent() first, so a disabled output reads 0 whatever period is still programmed.
 */
#include "tests/board_port/ToneObserver.hpp"

#include "platform/stm32/TimerRegisters.hpp"

namespace board_test {

namespace {

bool silent()
{
    const uint32_t ccer = stm32::tim_reg_read(ToneObserver::TIMER, stm32::TimReg::CCER);
    return (ccer & stm32::TIM_CCER_CCE(0)) == 0 ||
           stm32::tim_reg_read(ToneObserver::TIMER, stm32::TimReg::CCR1) == 0;
}

} // namespace

float ToneObserver::frequency_hz()
{
    if (silent()) {
        return 0.0f;
    }
    const float clock = float(stm32::tim_input_clock_hz(TIMER));
    const float psc = float(stm32::tim_reg_read(TIMER, stm32::TimReg::PSC));
    const float arr = float(stm32::tim_reg_read(TIMER, stm32::TimReg::ARR));
    // Each register holds one less than its divisor: a 1 MHz clock with PSC 0 and ARR 999 gives
    // 1000 Hz.
    return clock / (psc + 1.0f) / (arr + 1.0f);
}

float ToneObserver::duty()
{
    if (silent()) {
        return 0.0f;
    }
    const float arr = float(stm32::tim_reg_read(TIMER, stm32::TimReg::ARR));
    return float(stm32::tim_reg_read(TIMER, stm32::TimReg::CCR1)) / (arr + 1.0f);
}

} // namespace board_test
