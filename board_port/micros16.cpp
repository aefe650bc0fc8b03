/*
 * Hands out the kernel's system time as a wrapping 16-bit count.
 */
#include "board_port/HAL_ChibiOS.hpp"

uint16_t HK_HAL::micros16()
{
    return chVTGetSystemTimeX();
}
