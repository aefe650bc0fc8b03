// The clock tree at start-up, from the 8 MHz crystal: PLL to 168 MHz
// system clock (M 8, N 336, P 2) and 48 MHz for USB (Q 7); AHB 168 MHz,
// APB1 42 MHz (its timers 84 MHz), APB2 84 MHz (its timers 168 MHz);
// regulator scale 1, five flash wait states with prefetch and both caches.
#if defined(HK_TARGET_ARM)

#include <cstdint>

namespace {

constexpr uint32_t RCC_CR = 0x40023800;
constexpr uint32_t RCC_PLLCFGR = 0x40023804;
constexpr uint32_t RCC_CFGR = 0x40023808;
constexpr uint32_t RCC_APB1ENR = 0x40023840;
constexpr uint32_t PWR_CR = 0x40007000;
constexpr uint32_t FLASH_ACR = 0x40023C00;

constexpr uint32_t CR_HSEON = 1u << 16;
constexpr uint32_t CR_HSERDY = 1u << 17;
constexpr uint32_t CR_PLLON = 1u << 24;
constexpr uint32_t CR_PLLRDY = 1u << 25;
constexpr uint32_t APB1ENR_PWREN = 1u << 28;
constexpr uint32_t PWR_CR_VOS = 1u << 14;
constexpr uint32_t PLLCFGR_VALUE = 8u            // M: 8 MHz / 8 = 1 MHz
                                   | (336u << 6) // N: 336 MHz VCO
                                   | (0u << 16)  // P: / 2 = 168 MHz
                                   | (1u << 22)  // source: HSE
                                   | (7u << 24); // Q: / 7 = 48 MHz
constexpr uint32_t CFGR_PPRE1_DIV4 = 5u << 10;
constexpr uint32_t CFGR_PPRE2_DIV2 = 4u << 13;
constexpr uint32_t CFGR_SW_PLL = 2u;
constexpr uint32_t CFGR_SWS_MASK = 3u << 2;
constexpr uint32_t CFGR_SWS_PLL = 2u << 2;
constexpr uint32_t ACR_VALUE = 5u | (1u << 8) | (1u << 9) | (1u << 10);

volatile uint32_t &reg32(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

void wait_set(uint32_t address, uint32_t mask, uint32_t value)
{
    while ((reg32(address) & mask) != value) {
    }
}

} // namespace

extern "C" {
void stm32_clock_init();

__attribute__((weak)) void stm32_clock_init()
{
    reg32(RCC_APB1ENR) |= APB1ENR_PWREN;
    reg32(PWR_CR) |= PWR_CR_VOS;
    reg32(RCC_CR) |= CR_HSEON;
    wait_set(RCC_CR, CR_HSERDY, CR_HSERDY);
    reg32(RCC_PLLCFGR) = PLLCFGR_VALUE;
    reg32(RCC_CR) |= CR_PLLON;
    wait_set(RCC_CR, CR_PLLRDY, CR_PLLRDY);
    reg32(FLASH_ACR) = ACR_VALUE;
    reg32(RCC_CFGR) = CFGR_PPRE1_DIV4 | CFGR_PPRE2_DIV2;
    reg32(RCC_CFGR) = CFGR_PPRE1_DIV4 | CFGR_PPRE2_DIV2 | CFGR_SW_PLL;
    wait_set(RCC_CFGR, CFGR_SWS_MASK, CFGR_SWS_PLL);
}
}

#endif
