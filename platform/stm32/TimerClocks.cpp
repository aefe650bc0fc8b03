// Timer input clocks and bus addresses, shared by both builds.
#include "platform/stm32/TimerRegisters.hpp"

namespace stm32 {

namespace {

struct TimerInfo {
    uint32_t base;     // register block address
    uint32_t clock_hz; // timer input clock
};

constexpr uint32_t APB1_TIMER_HZ = 84000000;
constexpr uint32_t APB2_TIMER_HZ = 168000000;

// Indexed by timer number; 0 is no timer.
constexpr TimerInfo TIMERS[NUM_TIMERS + 1] = {
    {0, 0},
    {0x40010000, APB2_TIMER_HZ}, // TIM1
    {0x40000000, APB1_TIMER_HZ}, // TIM2
    {0x40000400, APB1_TIMER_HZ}, // TIM3
    {0x40000800, APB1_TIMER_HZ}, // TIM4
    {0x40000C00, APB1_TIMER_HZ}, // TIM5
    {0x40001000, APB1_TIMER_HZ}, // TIM6
    {0x40001400, APB1_TIMER_HZ}, // TIM7
    {0x40010400, APB2_TIMER_HZ}, // TIM8
    {0x40014000, APB2_TIMER_HZ}, // TIM9
    {0x40014400, APB2_TIMER_HZ}, // TIM10
    {0x40014800, APB2_TIMER_HZ}, // TIM11
    {0x40001800, APB1_TIMER_HZ}, // TIM12
    {0x40001C00, APB1_TIMER_HZ}, // TIM13
    {0x40002000, APB1_TIMER_HZ}, // TIM14
};

} // namespace

uint32_t tim_input_clock_hz(uint8_t tim)
{
    return tim <= NUM_TIMERS ? TIMERS[tim].clock_hz : 0;
}

uint32_t tim_dmar_address(uint8_t tim)
{
    if (tim == 0 || tim > NUM_TIMERS) {
        return 0;
    }
    return TIMERS[tim].base + uint32_t(TimReg::DMAR);
}

// The register block address of a timer, for the chip's accessors.
uint32_t tim_base_address(uint8_t tim)
{
    return (tim == 0 || tim > NUM_TIMERS) ? 0 : TIMERS[tim].base;
}

} // namespace stm32
