/*
 * Maps a board GPIO number to its pad through a table indexed from FIRST_GPIO_PAD: 50 takes entry
 * 0, 58 entry 8. Table order is therefore the numbering, and must follow it.
 */
#include "sim/board/GpioPads.hpp"

namespace sim {

bool gpio_pad_line(int gpio, stm32::ioline_t &line)
{
    static const stm32::ioline_t LINES[LAST_GPIO_PAD - FIRST_GPIO_PAD + 1] = {
        stm32::PAL_LINE(stm32::PORT_B, 1), stm32::PAL_LINE(stm32::PORT_B, 0),
        stm32::PAL_LINE(stm32::PORT_A, 8), stm32::PAL_LINE(stm32::PORT_A, 3),
        stm32::PAL_LINE(stm32::PORT_A, 2), stm32::PAL_LINE(stm32::PORT_A, 1),
        stm32::PAL_LINE(stm32::PORT_C, 9), stm32::PAL_LINE(stm32::PORT_C, 8),
        stm32::PAL_LINE(stm32::PORT_A, 0),
    };
    if (gpio < FIRST_GPIO_PAD || gpio > LAST_GPIO_PAD) {
        return false;
    }
    line = LINES[gpio - FIRST_GPIO_PAD];
    return true;
}

} // namespace sim
