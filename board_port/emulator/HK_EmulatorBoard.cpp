// The emulated-board profile: what lets the board's start-up run on
// QEMU's netduinoplus2 machine (an STM32F405 model), linked into the
// emulator image only (halvark-emu.elf; HK_BOARD_EMULATOR). The normal
// image never contains it.
//
// The machine models the core, SysTick, the USARTs, TIM2-5, SPI, ADC,
// SYSCFG and EXTI; clock control, the flash interface, DMA, USB, I2C, CAN,
// GPIO and the watchdog read as zero and ignore writes. So here:
//  - the clock tree is not programmed (its ready flags never come; the
//    machine runs at a fixed 168 MHz core clock);
//  - TIM4 counts the machine's 1 GHz timer clock, so its prescaler is set
//    for that;
//  - the machine's timers raise no compare interrupts (and their update
//    interrupts drift): the kernel's alarm is SysTick, one-shot, at the
//    core clock;
//  - the machine's SysTick and timers disagree after the core sleeps in
//    WFI: the idle thread spins instead;
//  - the flash controller is not modelled: the storage sectors are kept
//    in RAM (HK_EmulatorFlash.cpp);
//  - the console (the USB port, which is not modelled) is mirrored to
//    USART1, the machine's first serial port;
//  - the machine has no core-coupled RAM at 0x10000000, but 192 KB of
//    main RAM: its top 64 KB (0x20020000) stand for the core-coupled RAM;
//  - the system memory holding the unique id is not modelled: the id is
//    a fixed one of this profile's;
//  - the vehicle prints the main loop's cost once, 1 s into the
//    loop.
#if defined(HK_BOARD_EMULATOR)

#include <cstddef>
#include <cstdint>

namespace {

constexpr uint32_t SYST_CSR = 0xE000E010;
constexpr uint32_t SYST_RVR = 0xE000E014;
constexpr uint32_t SYST_CVR = 0xE000E018;
constexpr uint32_t SYST_CSR_ENABLE = 1u << 0;
constexpr uint32_t SYST_CSR_TICKINT = 1u << 1;
constexpr uint32_t SYST_CSR_CLKSOURCE = 1u << 2;
constexpr uint32_t CORE_CLOCKS_PER_US = 168;
constexpr uint32_t EMULATED_TIMER_CLOCK_HZ = 1000000000;
constexpr uint32_t CCM_STAND_IN_BASE = 0x20020000;
constexpr uint32_t CCM_STAND_IN_BYTES = 64 * 1024;

constexpr uint32_t USART1_BASE = 0x40011000;
constexpr uint32_t USART_SR = 0x00;
constexpr uint32_t USART_DR = 0x04;
constexpr uint32_t USART_CR1 = 0x0C;
constexpr uint32_t USART_SR_TXE = 1u << 7;
constexpr uint32_t USART_CR1_TE = 1u << 3;
constexpr uint32_t USART_CR1_UE = 1u << 13;

volatile uint32_t &reg32(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

} // namespace

extern "C" {
void stm32_clock_init();
uint32_t hk_systimer_clock_hz();
void hk_systimer_alarm(uint16_t at_count, uint32_t delta_us);
void hk_systimer_alarm_irq();
void SysTick_Handler();
void hk_board_idle();
bool hk_board_reports_loop_cost();
bool hk_board_has_sensor_chips();
void hk_console_mirror(const uint8_t *bytes, size_t len);

uint32_t *hk_board_ccm_region(uint32_t *bytes);
const volatile uint8_t *hk_board_unique_id_address();

// "QEMU-F405-EMU" less its last byte: 12 bytes.
const volatile uint8_t EMULATED_UNIQUE_ID[12] = {'Q', 'E', 'M', 'U', '-', 'F',
                                                 '4', '0', '5', '-', 'E', 'M'};

const volatile uint8_t *hk_board_unique_id_address()
{
    return EMULATED_UNIQUE_ID;
}

void stm32_clock_init() {}

uint32_t *hk_board_ccm_region(uint32_t *bytes)
{
    *bytes = CCM_STAND_IN_BYTES;
    return reinterpret_cast<uint32_t *>(CCM_STAND_IN_BASE);
}

uint32_t hk_systimer_clock_hz()
{
    return EMULATED_TIMER_CLOCK_HZ;
}

// A one-shot count of delta_us on SysTick, at the core clock.
void hk_systimer_alarm(uint16_t at_count, uint32_t delta_us)
{
    (void)at_count;
    reg32(SYST_CSR) = 0;
    reg32(SYST_RVR) = delta_us * CORE_CLOCKS_PER_US - 1;
    reg32(SYST_CVR) = 0;
    reg32(SYST_CSR) = SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE;
}

void SysTick_Handler()
{
    reg32(SYST_CSR) = 0;
    hk_systimer_alarm_irq();
}

// QEMU's machine has no sensor chips on its buses: the stand-in skips the
// sensors and paces its loop by the loop period instead of by samples.
bool hk_board_has_sensor_chips()
{
    return false;
}

// The main loop's cost goes on the console: with exact instruction counts
// it is the figure this machine is for.
bool hk_board_reports_loop_cost()
{
    return true;
}

// The idle thread spins: the machine's clocks do not agree across a
// sleeping core.
void hk_board_idle() {}

void hk_console_mirror(const uint8_t *bytes, size_t len)
{
    reg32(USART1_BASE + USART_CR1) = USART_CR1_UE | USART_CR1_TE;
    for (size_t i = 0; i < len; i++) {
        while ((reg32(USART1_BASE + USART_SR) & USART_SR_TXE) == 0) {
        }
        reg32(USART1_BASE + USART_DR) = bytes[i];
    }
}
}

#endif
