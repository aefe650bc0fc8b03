// The PWM driver's register programming and the host stand-in of the DMA
// streams, against the in-memory registers (no listener attached).
#include "platform/stm32/DmaStreams.hpp"
#include "platform/stm32/Pwm.hpp"
#include "platform/stm32/host/TimerDmaHost.hpp"

#include <gtest/gtest.h>

namespace {

using namespace stm32;

// Detaching the listener also puts the registers back to reset. It is done at both ends, so
// neither an earlier test nor an earlier pass of a loop shows through in the values read.
struct Fixture {
    Fixture() { attach_timer_dma_listener(nullptr); } // registers from reset
    ~Fixture() { attach_timer_dma_listener(nullptr); }
};

TEST(Pwm, StartProgramsClockPeriodAndOutputs)
{
    // The prescaler and the period are both programmed as one less than the count. With an 84 MHz
    // clock and a 1 MHz counter, PSC is 84 - 1 = 83, and a period of 20000 gives ARR 19999. At 168
    // MHz and 8 MHz, PSC is 21 - 1 = 20. A period of 0 must give ARR 0 and not wrap around.
    struct Case {
        uint8_t timer;
        uint32_t counter_hz;
        uint32_t period;
        uint32_t modes[4];
        uint32_t psc, arr, ccer, bdtr;
    };
    const Case cases[] = {
        // TIM2 (84 MHz) at 1 MHz, 50 Hz, CH4 active high.
        {2, 1000000, 20000, {0, 0, 0, PWM_OUTPUT_ACTIVE_HIGH}, 83, 19999, TIM_CCER_CCE(3), 0},
        // TIM1 (168 MHz) at 8 MHz: N outputs, the main output enabled.
        {1,
         8000000,
         0,
         {PWM_OUTPUT_ACTIVE_HIGH, PWM_COMPLEMENTARY_OUTPUT_ACTIVE_HIGH,
          PWM_COMPLEMENTARY_OUTPUT_ACTIVE_LOW, 0},
         20,
         0,
         TIM_CCER_CCE(0) | TIM_CCER_CCNE(1) | TIM_CCER_CCNE(2) | TIM_CCER_CCNP(2),
         TIM_BDTR_MOE},
        // TIM8 active low.
        {8,
         1000000,
         2500,
         {0, 0, PWM_OUTPUT_ACTIVE_LOW, 0},
         167,
         2499,
         TIM_CCER_CCE(2) | TIM_CCER_CCP(2),
         TIM_BDTR_MOE},
    };
    for (const Case &c : cases) {
        Fixture f;
        PWMConfig cfg = {c.counter_hz,
                         c.period,
                         {{c.modes[0]}, {c.modes[1]}, {c.modes[2]}, {c.modes[3]}},
                         TIM_DIER_UDE};
        PWMDriver drv = {c.timer, PWMState::STOP, nullptr, 0};
        pwmStart(&drv, &cfg);
        EXPECT_EQ(tim_reg_read(c.timer, TimReg::PSC), c.psc);
        EXPECT_EQ(tim_reg_read(c.timer, TimReg::ARR), c.arr);
        EXPECT_EQ(tim_reg_read(c.timer, TimReg::CCER), c.ccer);
        EXPECT_EQ(tim_reg_read(c.timer, TimReg::BDTR), c.bdtr);
        EXPECT_EQ(tim_reg_read(c.timer, TimReg::DIER), TIM_DIER_UDE);
        EXPECT_TRUE(tim_reg_read(c.timer, TimReg::CR1) & TIM_CR1_CEN);
        EXPECT_EQ(drv.state, PWMState::READY);
        // Channels count from 0, so channel 2 is register CCR3. The value set here also gives
        // pwmStop something to clear, as the last check of the pass needs.
        pwmEnableChannel(&drv, 2, 1234);
        EXPECT_EQ(tim_reg_read(c.timer, TimReg::CCR3), 1234u);
        // The new period follows the same rule as at the start: 400 ticks are ARR 399.
        pwmChangePeriod(&drv, 400);
        EXPECT_EQ(tim_reg_read(c.timer, TimReg::ARR), 399u);
        pwmStop(&drv);
        EXPECT_EQ(tim_reg_read(c.timer, TimReg::CR1), 0u);
        EXPECT_EQ(tim_reg_read(c.timer, TimReg::CCER), 0u);
        EXPECT_EQ(tim_reg_read(c.timer, TimReg::CCR3), 0u);
    }
}

TEST(Pwm, TimerTableAndUnknownTimers)
{
    Fixture f;
    EXPECT_EQ(tim_input_clock_hz(1), 168000000u);
    EXPECT_EQ(tim_input_clock_hz(2), 84000000u);
    EXPECT_EQ(tim_input_clock_hz(8), 168000000u);
    // A timer number that is not in the table reads as a clock of 0, so a caller has to check
    // before dividing by it.
    EXPECT_EQ(tim_input_clock_hz(0), 0u);
    EXPECT_EQ(tim_input_clock_hz(15), 0u);
    // The TIM1 base 0x40010000 plus the DMAR offset 0x4C.
    EXPECT_EQ(tim_dmar_address(1), 0x4001004Cu);
    EXPECT_EQ(tim_dmar_address(99), 0u);
    tim_reg_write(99, TimReg::ARR, 5); // ignored, no crash
    EXPECT_EQ(tim_reg_read(99, TimReg::ARR), 0u);
    tim_reg_write(2, TimReg::EGR, TIM_EGR_UG);
    EXPECT_EQ(tim_reg_read(2, TimReg::EGR), 0u); // self-clearing
    EXPECT_EQ(tim_ccr(3), TimReg::CCR4);
}

// The callback is a plain function with a void pointer argument, so its results are kept in
// statics. The address of calls doubles as that argument, which shows that the pointer given at
// allocation comes back unchanged.
struct Handler {
    static int calls;
    static uint32_t flags;
    static void isr(void *arg, uint32_t f)
    {
        calls++;
        flags = f;
        EXPECT_EQ(arg, &calls);
    }
};
int Handler::calls;
uint32_t Handler::flags;

TEST(DmaStreams, AllocationAndCompletion)
{
    // The handler runs only when the completion flag has its matching enable bit set in the mode.
    // A transfer complete flag with only the error interrupt enabled gives no call.
    struct Case {
        uint32_t cr_irqs;
        uint32_t complete_flags;
        int calls;
    };
    const Case cases[] = {
        {STM32_DMA_CR_TCIE, STM32_DMA_ISR_TCIF, 1},
        {STM32_DMA_CR_TEIE, STM32_DMA_ISR_TCIF, 0}, // that interrupt is off
        {STM32_DMA_CR_TEIE, STM32_DMA_ISR_TEIF, 1},
        {0, STM32_DMA_ISR_TCIF, 0},
    };
    for (const Case &c : cases) {
        Fixture f;
        // The count is static and outlives the pass, so it has to start from zero for each case.
        Handler::calls = 0;
        ASSERT_TRUE(dmaStreamAllocate(13, 10, Handler::isr, &Handler::calls));
        EXPECT_FALSE(dmaStreamAllocate(13, 10, Handler::isr, nullptr)); // taken
        // Streams run from 0 to 15, so 16 is the first number past the end.
        EXPECT_FALSE(dmaStreamAllocate(16, 10, Handler::isr, nullptr)); // no such stream
        dmaStreamSetTransactionSize(13, 76);
        dmaStreamSetMode(13, c.cr_irqs | STM32_DMA_CR_EN); // EN is not set by the mode
        EXPECT_FALSE(dmaStreamIsEnabled(13));
        dmaStreamEnable(13);
        EXPECT_TRUE(dmaStreamIsEnabled(13));
        EXPECT_EQ(dmaStreamGetTransactionSize(13), 76u);
        // Completion ends the transfer whether or not an interrupt is enabled: the stream goes off
        // and the remaining count drops from 76 to 0 even in the cases with no call.
        dma_host_complete(13, c.complete_flags);
        EXPECT_FALSE(dmaStreamIsEnabled(13));
        EXPECT_EQ(dmaStreamGetTransactionSize(13), 0u);
        EXPECT_EQ(Handler::calls, c.calls);
        dmaStreamFree(13);
        EXPECT_FALSE(dmaStreamIsAllocated(13));
        // The stream is still allocated when the pass ends. The next pass asserts that it can
        // allocate the same stream, so it relies on the reset in Fixture to release it.
        EXPECT_TRUE(dmaStreamAllocate(13, 10, Handler::isr, &Handler::calls));
    }
}

} // namespace
