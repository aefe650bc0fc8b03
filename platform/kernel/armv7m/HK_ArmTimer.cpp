// The kernel's time on the chip: TIM4 counts microseconds in 16 bits (the
// board's system counter), the kernel extends it to 64 bits on every read,
// and one alarm serves the virtual timers in due order.
//
// The alarm is TIM4's compare channel 1. It is always set no further than
// half the counter's period ahead, so the counter is read (and the 64-bit
// time extended) at least every 32.8 ms even with nothing armed. The board
// may supply the counter, its clock and the alarm itself
// (hk_systimer_start, hk_systimer_count, hk_systimer_clock_hz,
// hk_systimer_alarm); the defaults here are the chip's.
#include "platform/kernel/armv7m/HK_ArmCore.hpp"

#if defined(HK_TARGET_ARM)

namespace {

constexpr uint32_t RCC_APB1ENR = 0x40023840;
constexpr uint32_t RCC_APB1ENR_TIM4EN = 1u << 2;
constexpr uint32_t TIM4_BASE = 0x40000800;
constexpr uint32_t TIM_CR1 = 0x00;
constexpr uint32_t TIM_DIER = 0x0C;
constexpr uint32_t TIM_SR = 0x10;
constexpr uint32_t TIM_EGR = 0x14;
constexpr uint32_t TIM_CNT = 0x24;
constexpr uint32_t TIM_PSC = 0x28;
constexpr uint32_t TIM_ARR = 0x2C;
constexpr uint32_t TIM_CCR1 = 0x34;
constexpr uint32_t TIM_CR1_CEN = 1u << 0;
constexpr uint32_t TIM_EGR_UG = 1u << 0;
constexpr uint32_t TIM_DIER_CC1IE = 1u << 1;
constexpr uint32_t TIM_SR_CC1IF = 1u << 1;
constexpr uint8_t TIM4_IRQ = 30;
constexpr uint32_t NVIC_ISER = 0xE000E100;
constexpr uint32_t NVIC_ISPR = 0xE000E200;
constexpr uint32_t NVIC_IPR = 0xE000E400;
// TIM4 sits on APB1 (42 MHz), whose timers run at twice the bus clock.
constexpr uint32_t TIM4_CLOCK_HZ = 84000000;
constexpr uint32_t COUNT_HZ = 1000000;
// Longest alarm: half the 16-bit period.
constexpr uint32_t MAX_ALARM_US = 0x8000;

volatile uint32_t &tim(uint32_t offset)
{
    return *reinterpret_cast<volatile uint32_t *>(TIM4_BASE + offset);
}

volatile uint32_t &reg32(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

uint64_t g_time_us = 0;
uint16_t g_last_count = 0;

} // namespace

extern "C" {
uint32_t hk_systimer_clock_hz();
void hk_systimer_start();
uint16_t hk_systimer_count();
void hk_systimer_alarm(uint16_t at_count, uint32_t delta_us);

// TIM4's input clock.
__attribute__((weak)) uint32_t hk_systimer_clock_hz()
{
    return TIM4_CLOCK_HZ;
}

// Starts the counter at 1 MHz, its alarm interrupt enabled.
__attribute__((weak)) void hk_systimer_start()
{
    reg32(RCC_APB1ENR) |= RCC_APB1ENR_TIM4EN;
    const uint32_t settle = reg32(RCC_APB1ENR);
    (void)settle;
    tim(TIM_CR1) = 0;
    tim(TIM_PSC) = hk_systimer_clock_hz() / COUNT_HZ - 1;
    tim(TIM_ARR) = 0xFFFF;
    tim(TIM_EGR) = TIM_EGR_UG;
    tim(TIM_SR) = 0;
    tim(TIM_DIER) = 0;
    tim(TIM_CR1) = TIM_CR1_CEN;
    *reinterpret_cast<volatile uint8_t *>(NVIC_IPR + TIM4_IRQ) =
        uint8_t(hk_arm::SYSTIMER_PRIORITY << (8 - hk_arm::PRIO_BITS));
    reg32(NVIC_ISER + 4 * (TIM4_IRQ / 32)) = 1u << (TIM4_IRQ % 32);
}

// The counter: microseconds, 16 bits.
__attribute__((weak)) uint16_t hk_systimer_count()
{
    return uint16_t(tim(TIM_CNT));
}

// Arms the alarm for the moment the counter reads at_count, delta_us from
// now (1 to 32768). A compare already passed by the time it is set fires
// at once.
__attribute__((weak)) void hk_systimer_alarm(uint16_t at_count, uint32_t delta_us)
{
    tim(TIM_CCR1) = at_count;
    tim(TIM_SR) = ~TIM_SR_CC1IF;
    tim(TIM_DIER) = TIM_DIER_CC1IE;
    const uint16_t left = uint16_t(at_count - uint16_t(tim(TIM_CNT)));
    if (delta_us <= 1 || left == 0 || left > delta_us) {
        reg32(NVIC_ISPR + 4 * (TIM4_IRQ / 32)) = 1u << (TIM4_IRQ % 32);
    }
}

// The alarm's interrupt, from whichever source the board uses.
void hk_systimer_alarm_irq();
void hk_systimer_alarm_irq()
{
    chSysLockFromISR();
    hk_arm::timer_serve();
    chSysUnlockFromISR();
}

void TIM4_IRQHandler();
void TIM4_IRQHandler()
{
    tim(TIM_SR) = ~TIM_SR_CC1IF;
    hk_systimer_alarm_irq();
}
}

namespace hk_arm {

void timer_start()
{
    hk_systimer_start();
    g_last_count = hk_systimer_count();
    g_time_us = 0;
    const syssts_t sts = chSysGetStatusAndLockX();
    timer_reprogram();
    chSysRestoreStatusX(sts);
}

uint16_t counter16()
{
    return hk_systimer_count();
}

uint64_t now_us()
{
    const uint16_t c = hk_systimer_count();
    g_time_us += uint16_t(c - g_last_count);
    g_last_count = c;
    return g_time_us;
}

void timer_reprogram()
{
    const uint64_t now = now_us();
    uint64_t delta = MAX_ALARM_US;
    const virtual_timer_t *first = core().timers;
    if (first != nullptr) {
        delta = first->due_us > now ? first->due_us - now : 1;
        if (delta > MAX_ALARM_US) {
            delta = MAX_ALARM_US;
        }
    }
    hk_systimer_alarm(uint16_t(now + delta), uint32_t(delta));
}

void timer_insert(virtual_timer_t *vtp, uint64_t due)
{
    Core &k = core();
    vtp->due_us = due;
    vtp->seq = k.timer_seq++;
    virtual_timer_t **pp = &k.timers;
    while (*pp != nullptr && (*pp)->due_us <= due) {
        pp = &(*pp)->next;
    }
    const bool first = pp == &k.timers;
    vtp->next = *pp;
    *pp = vtp;
    if (first && k.started) {
        timer_reprogram();
    }
}

void timer_remove(virtual_timer_t *vtp)
{
    for (virtual_timer_t **pp = &core().timers; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == vtp) {
            *pp = vtp->next;
            break;
        }
    }
    vtp->next = nullptr;
    vtp->func = nullptr;
}

void timer_serve()
{
    Core &k = core();
    const uint64_t now = now_us();
    while (k.timers != nullptr && k.timers->due_us <= now) {
        virtual_timer_t *vtp = k.timers;
        k.timers = vtp->next;
        vtp->next = nullptr;
        const vtfunc_t fn = vtp->func;
        vtp->func = nullptr;
        // Callbacks run in the interrupt without the lock, as on the host:
        // they take it around their I-class calls.
        set_basepri(0);
        fn(vtp, vtp->par);
        set_basepri(KERNEL_BASEPRI);
    }
    timer_reprogram();
}

} // namespace hk_arm

#endif
