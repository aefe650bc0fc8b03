// The STM32F405 general-purpose and advanced-control timers as the output
// driver drives them: the registers it writes directly (prescaler, reload,
// compare, event generation, DMA burst, output enables) and each timer's
// input clock.
//
// On the chip these are volatile accesses at the timers' base addresses. In
// the host build the registers are kept in memory
// (platform/stm32/host/TimerDmaHost.hpp) and every write is reported to the
// simulator's waveform model, which turns them into pin waveforms.
//
// Register offsets and bits follow the reference manual's timer chapters
// (TIM1/TIM8 advanced-control, TIM2 to TIM5 general-purpose). Calling
// context: any; each access is a single word.
#pragma once

#include <cstdint>

namespace stm32 {

// Timers this board uses (1-based, as the reference manual numbers them).
constexpr uint8_t NUM_TIMERS = 14;

enum class TimReg : uint8_t {
    CR1 = 0x00,
    DIER = 0x0C,
    SR = 0x10,
    EGR = 0x14,
    CCMR1 = 0x18,
    CCMR2 = 0x1C,
    CCER = 0x20,
    CNT = 0x24,
    PSC = 0x28,
    ARR = 0x2C,
    CCR1 = 0x34,
    CCR2 = 0x38,
    CCR3 = 0x3C,
    CCR4 = 0x40,
    BDTR = 0x44,
    DCR = 0x48,
    DMAR = 0x4C,
};

// TIMx_CR1
constexpr uint32_t TIM_CR1_CEN = 1u << 0;
constexpr uint32_t TIM_CR1_ARPE = 1u << 7;
// TIMx_DIER
constexpr uint32_t TIM_DIER_UDE = 1u << 8;
// TIMx_EGR
constexpr uint32_t TIM_EGR_UG = 1u << 0;
// TIMx_CCMRx: output compare mode of one channel, PWM mode 1 with preload
// (OCxM = 110, OCxPE), in the channel's byte of the register; input
// selection CCxS and filter ICxF for capture.
constexpr uint32_t TIM_CCMR_OC_PWM1_PRELOAD = (6u << 4) | (1u << 3);
constexpr uint32_t TIM_CCMR_CC_IN_TI = 1u;      // CCxS = 01: input on its own pin
constexpr uint8_t TIM_CCMR_IC_FILTER_SHIFT = 4; // ICxF
// TIMx_CCER, channel ch (0-based) at bit 4 * ch.
constexpr uint32_t TIM_CCER_CCE(uint8_t ch)
{
    return 1u << (4 * ch);
}
constexpr uint32_t TIM_CCER_CCP(uint8_t ch)
{
    return 2u << (4 * ch);
}
constexpr uint32_t TIM_CCER_CCNE(uint8_t ch)
{
    return 4u << (4 * ch);
}
constexpr uint32_t TIM_CCER_CCNP(uint8_t ch)
{
    return 8u << (4 * ch);
}
// TIMx_BDTR (advanced timers): main output enable.
constexpr uint32_t TIM_BDTR_MOE = 1u << 15;
// TIMx_DCR: DBA is the first register of a burst, in words from CR1; DBL
// the number of transfers minus one.
constexpr uint32_t TIM_DCR_DBA(TimReg first)
{
    return uint32_t(first) / 4;
}
constexpr uint32_t TIM_DCR_DBL(uint8_t transfers)
{
    return uint32_t(transfers - 1) << 8;
}
constexpr uint32_t TIM_DCR_DBA_MASK = 0x1F;
constexpr uint8_t TIM_DCR_DBL_SHIFT = 8;
constexpr uint32_t TIM_DCR_DBL_MASK = 0x1Fu << TIM_DCR_DBL_SHIFT;

// The compare register of channel ch (0-based, 0..3).
constexpr TimReg tim_ccr(uint8_t ch)
{
    return TimReg(uint8_t(TimReg::CCR1) + 4 * (ch & 3));
}

// True for the advanced-control timers (TIM1, TIM8): complementary outputs
// and the main output enable.
constexpr bool tim_is_advanced(uint8_t tim)
{
    return tim == 1 || tim == 8;
}

// The largest counter, reload and compare value of timer tim: TIM2 and
// TIM5 are 32-bit, the others 16-bit.
constexpr uint32_t tim_counter_max(uint8_t tim)
{
    return (tim == 2 || tim == 5) ? 0xFFFFFFFFu : 0xFFFFu;
}

// Input clock of timer tim in Hz: APB2 timers (TIM1, TIM8 to TIM11) run at
// 168 MHz, APB1 timers at 84 MHz (APB prescalers of 2 and 4 double the
// timer clock). 0 for a timer the chip does not have.
uint32_t tim_input_clock_hz(uint8_t tim);

// Bus address of the timer's DMA burst register, the peripheral address of
// an update-DMA stream. 0 for an unknown timer.
uint32_t tim_dmar_address(uint8_t tim);

// Register access; an unknown timer reads 0 and ignores writes.
uint32_t tim_reg_read(uint8_t tim, TimReg reg);
void tim_reg_write(uint8_t tim, TimReg reg, uint32_t value);

} // namespace stm32
