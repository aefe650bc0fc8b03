// TIM3 input capture on the chip (RM0090, general-purpose timers TIM2-5):
// the input pin drives TI2; IC1 is mapped on TI2 and captures the rising
// edge, IC2 captures the falling edge on TI2, and channel 2's capture
// raises the interrupt. Reading CCRx clears its CCxIF; a capture before the
// previous one was read sets CCxOF, cleared by writing 0 to it.
#include "platform/stm32/InputCapture.hpp"
#include "platform/stm32/TimerRegisters.hpp"

#if defined(HK_TARGET_ARM)

namespace stm32 {

ICUDriver ICUD3{ICU_STOP, nullptr, {0, 0}, 0, {false, false}};

namespace {

constexpr uint8_t TIMER = 3;
constexpr uint32_t RCC_APB1ENR = 0x40023800 + 0x40;
constexpr uint32_t RCC_APB1ENR_TIM3EN = 1u << 1;
constexpr uint32_t NVIC_ISER = 0xE000E100;
constexpr uint32_t NVIC_ICER = 0xE000E180;
constexpr uint32_t NVIC_IPR = 0xE000E400;
constexpr uint8_t TIM3_IRQ = 29;
constexpr uint8_t TIM3_IRQ_PRIORITY = 6; // under the kernel lock, as the DMA streams
constexpr uint8_t PIN_AF_TIM3 = 2;       // PB5: TIM3_CH2

// Register bits (RM0090 18.4).
constexpr uint32_t CR1_CEN = 1u << 0;
constexpr uint32_t DIER_CC2IE = 1u << 2;
constexpr uint32_t SR_CC2IF = 1u << 2;
constexpr uint32_t CCMR1_CC1S_TI2 = 2u << 0; // IC1 on TI2
constexpr uint32_t CCMR1_CC2S_TI2 = 1u << 8; // IC2 on TI2
constexpr uint32_t CCER_CC1E = 1u << 0;
constexpr uint32_t CCER_CC2E = 1u << 4;
constexpr uint32_t CCER_CC2P = 1u << 5; // IC2 on the falling edge
constexpr uint32_t OFS_CCR1 = 0x34;
constexpr uint32_t OFS_CCR2 = 0x38;
constexpr uint32_t OFS_CCMR1 = 0x18;

volatile uint32_t &reg32(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

uint32_t timer_base()
{
    return 0x40000400; // TIM3
}

} // namespace

void icuStartCapture(ICUDriver *icup, const ICUConfig *config)
{
    icuStopCapture(icup);
    icup->config = config;
    icup->sr = 0;
    reg32(RCC_APB1ENR) |= RCC_APB1ENR_TIM3EN;
    palSetLineMode(config->line, PAL_MODE_ALTERNATE(PIN_AF_TIM3));
    const uint32_t clock = tim_input_clock_hz(TIMER);
    const uint32_t psc = config->frequency_hz == 0 ? 0 : clock / config->frequency_hz - 1u;
    tim_reg_write(TIMER, TimReg::CR1, 0);
    tim_reg_write(TIMER, TimReg::PSC, psc);
    tim_reg_write(TIMER, TimReg::ARR, 0xFFFF);
    const uint32_t filter = config->filter & 0xFu;
    reg32(timer_base() + OFS_CCMR1) =
        CCMR1_CC1S_TI2 | (filter << 4) | CCMR1_CC2S_TI2 | (filter << 12);
    tim_reg_write(TIMER, TimReg::CCER, CCER_CC1E | CCER_CC2E | CCER_CC2P);
    tim_reg_write(TIMER, TimReg::SR, 0);
    tim_reg_write(TIMER, TimReg::DIER, DIER_CC2IE);
    *reinterpret_cast<volatile uint8_t *>(NVIC_IPR + TIM3_IRQ) = uint8_t(TIM3_IRQ_PRIORITY << 4);
    reg32(NVIC_ISER + 4 * (TIM3_IRQ / 32)) = 1u << (TIM3_IRQ % 32);
    icup->state = ICU_ACTIVE;
    tim_reg_write(TIMER, TimReg::CR1, CR1_CEN);
}

void icuStopCapture(ICUDriver *icup)
{
    if (icup->state == ICU_ACTIVE) {
        reg32(NVIC_ICER + 4 * (TIM3_IRQ / 32)) = 1u << (TIM3_IRQ % 32);
        tim_reg_write(TIMER, TimReg::DIER, 0);
        tim_reg_write(TIMER, TimReg::CR1, 0);
        tim_reg_write(TIMER, TimReg::CCER, 0);
    }
    icup->state = ICU_STOP;
}

uint16_t icu_read_ccr(ICUDriver *icup, uint8_t channel)
{
    (void)icup;
    return uint16_t(reg32(timer_base() + (channel == 1 ? OFS_CCR1 : OFS_CCR2)));
}

uint16_t icu_read_sr(const ICUDriver *icup)
{
    (void)icup;
    return uint16_t(tim_reg_read(TIMER, TimReg::SR));
}

void icu_clear_overcapture(ICUDriver *icup)
{
    (void)icup;
    tim_reg_write(TIMER, TimReg::SR, uint32_t(~(TIM_SR_CC1OF | TIM_SR_CC2OF)) & 0xFFFFu);
}

} // namespace stm32

extern "C" void TIM3_IRQHandler()
{
    stm32::ICUDriver *icup = &stm32::ICUD3;
    const uint32_t sr = stm32::tim_reg_read(3, stm32::TimReg::SR);
    if ((sr & stm32::SR_CC2IF) != 0 && icup->state == stm32::ICU_ACTIVE &&
        icup->config != nullptr && icup->config->capture_cb != nullptr) {
        icup->config->capture_cb(icup); // reads CCR1 and CCR2, which clears the flags
    }
    // A capture the callback did not read would raise the interrupt again.
    stm32::tim_reg_write(3, stm32::TimReg::SR, uint32_t(~stm32::SR_CC2IF) & 0xFFFFu);
}

#endif
