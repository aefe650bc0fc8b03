/*
 * Restarts the HAL in-process by destroying and reconstructing its single object.
 */
#include "board_port/host/hal_restart.hpp"

#include "board_port/HAL_ChibiOS.hpp"

void hal_chibios_host_restart()
{
    HAL_ChibiOS::rebuild();
}
