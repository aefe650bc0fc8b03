/*
 * Holds the register values of the GPIO ports and writes them to the chip at the very start of the
 * run. On the chip, control enters at __early_init, which sets the pins through board_early_init
 * and then starts the clocks. RAM is not initialised yet at that point, so this code has to manage
 * with constants, registers and the stack, and must not rely on static variables.
 */
#include "board_port/board_pins.hpp"

#include "platform/stm32/BoardRegisters.hpp"
#include "platform/stm32/Pal.hpp"

// Rows are indexed by port number and columns follow the field order of BoardPortSetup, so neither
// may be rearranged on its own.
const BoardPortSetup BOARD_PORTS[BOARD_NUM_PORTS] = {
    // MODER       OTYPER      OSPEEDR     PUPDR       ODR         AFRL        AFRH
    {0x02AAA9AA, 0x00000000, 0xAAAAAAAA, 0x00140100, 0x0000FFFE, 0x55501112, 0x000AA771}, // A
    {0xA9AAA94A, 0x000000C0, 0xAAAAAAAA, 0x01500900, 0x0000FFDF, 0x44200011, 0x55507799}, // B
    {0x46AAAC7F, 0x00000000, 0xAAAAAAAA, 0x24005040, 0x0000FFFF, 0x88000000, 0x00066633}, // C
    {0x00000000, 0x00000000, 0xAAAAAAAA, 0x00000000, 0x0000FFFF, 0x00000000, 0x00000000}, // D
    {0x00000000, 0x00000000, 0xAAAAAAAA, 0x00000000, 0x0000FFFF, 0x00000000, 0x00000000}, // E
    {0x00000000, 0x00000000, 0xAAAAAAAA, 0x00000000, 0x0000FFFF, 0x00000000, 0x00000000}, // F
    {0x00000000, 0x00000000, 0xAAAAAAAA, 0x00000000, 0x0000FFFF, 0x00000000, 0x00000000}, // G
    {0x00000000, 0x00000000, 0x0000000A, 0x00000000, 0x00000003, 0x00000000, 0x00000000}, // H
    {0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000}, // I
};

void board_early_init()
{
    using stm32::BoardReg;
    const uint32_t gpio = stm32::RCC_AHB1_GPIO_MASK;
    // Setting and then clearing the reset bits returns the ports to their reset state, whatever
    // ran before. Reading first preserves the other peripherals' bits in the shared register.
    stm32::board_reg_write(BoardReg::RCC_AHB1RSTR,
                           stm32::board_reg_read(BoardReg::RCC_AHB1RSTR) | gpio);
    stm32::board_reg_write(BoardReg::RCC_AHB1RSTR,
                           stm32::board_reg_read(BoardReg::RCC_AHB1RSTR) & ~gpio);
    // The clocks have to be on before the table is written, since a port without a clock ignores
    // register writes.
    stm32::board_reg_write(BoardReg::RCC_AHB1ENR,
                           stm32::board_reg_read(BoardReg::RCC_AHB1ENR) | gpio);
    stm32::board_reg_write(BoardReg::RCC_AHB1LPENR,
                           stm32::board_reg_read(BoardReg::RCC_AHB1LPENR) | gpio);

    struct Field {
        stm32::GpioReg reg;
        uint32_t BoardPortSetup::*value;
    };
    // MODER last: a pad changes mode only once its level and pulls are set.
    static const Field FIELDS[] = {
        {stm32::GpioReg::OTYPER, &BoardPortSetup::otyper},
        {stm32::GpioReg::OSPEEDR, &BoardPortSetup::ospeedr},
        {stm32::GpioReg::PUPDR, &BoardPortSetup::pupdr},
        {stm32::GpioReg::ODR, &BoardPortSetup::odr},
        {stm32::GpioReg::AFRL, &BoardPortSetup::afrl},
        {stm32::GpioReg::AFRH, &BoardPortSetup::afrh},
        {stm32::GpioReg::MODER, &BoardPortSetup::moder},
    };
    for (uint8_t port = 0; port < BOARD_NUM_PORTS; port++) {
        for (const Field &f : FIELDS) {
            stm32::gpio_reg_write(port, f.reg, BOARD_PORTS[port].*f.value);
        }
    }
}

#if defined(HK_TARGET_ARM)
// Called by the chip's start-up code before RAM is initialised: the pins,
// then the clock tree.
extern "C" {
// C linkage keeps the names unmangled, so the start-up code's reference resolves at link time.
void __early_init(void);
void stm32_clock_init(void);
void __early_init(void)
{
    board_early_init();
    stm32_clock_init();
}
}
#endif
