/*
 * Turns a PWM configuration into timer register values and keeps the running period and state in
 * the driver record. Starting programs everything with the counter halted, forces one update to
 * load it, and only then lets the timer count. After that, period and width changes are single
 * register writes, so the timer must have been started for them to show at the outputs.
 */
#include "platform/stm32/Pwm.hpp"

namespace stm32 {

namespace {

// CCMR1 holds channels 0 and 1, CCMR2 channels 2 and 3, a byte each.
void set_pwm_mode(uint8_t tim, uint8_t ch)
{
    const TimReg reg = ch < 2 ? TimReg::CCMR1 : TimReg::CCMR2;
    // Channel 3 lands in CCMR2 at shift 8; the other byte is written back unchanged because it
    // belongs to the neighbouring channel.
    const uint8_t shift = (ch & 1) ? 8 : 0;
    uint32_t v = tim_reg_read(tim, reg);
    v &= ~(0xFFu << shift);
    v |= TIM_CCMR_OC_PWM1_PRELOAD << shift;
    tim_reg_write(tim, reg, v);
}

// The two halves of mode are decoded separately: 0x21 enables the main output active high and the
// complementary one active low. A value that matches no case leaves that output off.
uint32_t channel_ccer(uint8_t ch, uint32_t mode)
{
    uint32_t ccer = 0;
    switch (mode & PWM_OUTPUT_MASK) {
    case PWM_OUTPUT_ACTIVE_HIGH:
        ccer |= TIM_CCER_CCE(ch);
        break;
    case PWM_OUTPUT_ACTIVE_LOW:
        ccer |= TIM_CCER_CCE(ch) | TIM_CCER_CCP(ch);
        break;
    default:
        break;
    }
    switch (mode & PWM_COMPLEMENTARY_OUTPUT_MASK) {
    case PWM_COMPLEMENTARY_OUTPUT_ACTIVE_HIGH:
        ccer |= TIM_CCER_CCNE(ch);
        break;
    case PWM_COMPLEMENTARY_OUTPUT_ACTIVE_LOW:
        ccer |= TIM_CCER_CCNE(ch) | TIM_CCER_CCNP(ch);
        break;
    default:
        break;
    }
    return ccer;
}

// The reload register holds the period minus one; one-shot keeps 0.
uint32_t arr_for(uint32_t period)
{
    // A period of 20000 counts gives 19999, as the counter includes 0; the test keeps period 0
    // from wrapping round.
    return period == 0 ? 0 : period - 1;
}

} // namespace

void pwmStart(PWMDriver *pwmp, const PWMConfig *config)
{
    const uint8_t tim = pwmp->timer;
    const uint32_t clock = tim_input_clock_hz(tim);
    // The timer divides by psc + 1, so 84 MHz in and 1 MHz wanted give 83. A frequency of zero or
    // above the input clock runs the counter undivided.
    const uint32_t psc =
        (config->frequency == 0 || clock < config->frequency) ? 0 : clock / config->frequency - 1;
    tim_reg_write(tim, TimReg::CR1, 0);
    tim_reg_write(tim, TimReg::CCER, 0);
    uint32_t ccer = 0;
    for (uint8_t ch = 0; ch < PWM_CHANNELS; ch++) {
        tim_reg_write(tim, tim_ccr(ch), 0);
        set_pwm_mode(tim, ch);
        ccer |= channel_ccer(ch, config->channels[ch].mode);
    }
    tim_reg_write(tim, TimReg::PSC, psc);
    tim_reg_write(tim, TimReg::ARR, arr_for(config->period));
    tim_reg_write(tim, TimReg::DIER, config->dier);
    tim_reg_write(tim, TimReg::CCER, ccer);
    // Advanced timers gate their outputs with this bit; without it the enabled channels would stay
    // off.
    if (tim_is_advanced(tim)) {
        tim_reg_write(tim, TimReg::BDTR, TIM_BDTR_MOE);
    }
    // Load the prescaler and reload at once, then count.
    tim_reg_write(tim, TimReg::EGR, TIM_EGR_UG);
    tim_reg_write(tim, TimReg::CR1, TIM_CR1_ARPE | TIM_CR1_CEN);
    pwmp->config = config;
    pwmp->period = config->period;
    pwmp->state = PWMState::READY;
}

void pwmStop(PWMDriver *pwmp)
{
    const uint8_t tim = pwmp->timer;
    tim_reg_write(tim, TimReg::CR1, 0);
    tim_reg_write(tim, TimReg::DIER, 0);
    tim_reg_write(tim, TimReg::CCER, 0);
    if (tim_is_advanced(tim)) {
        tim_reg_write(tim, TimReg::BDTR, 0);
    }
    for (uint8_t ch = 0; ch < PWM_CHANNELS; ch++) {
        tim_reg_write(tim, tim_ccr(ch), 0);
    }
    pwmp->state = PWMState::STOP;
}

void pwmChangePeriod(PWMDriver *pwmp, uint32_t period)
{
    pwmp->period = period;
    // Compare values are not rescaled: a width of 500 is half of 1000 counts but a quarter of
    // 2000.
    tim_reg_write(pwmp->timer, TimReg::ARR, arr_for(period));
}

void pwmEnableChannel(PWMDriver *pwmp, uint8_t ch, uint32_t width)
{
    // A width equal to the period or more keeps the output active for the whole cycle.
    tim_reg_write(pwmp->timer, tim_ccr(ch), width);
}

void pwmDisableChannel(PWMDriver *pwmp, uint8_t ch)
{
    tim_reg_write(pwmp->timer, tim_ccr(ch), 0);
}

} // namespace stm32
