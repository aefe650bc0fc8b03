#include "board_port/host/hal_restart.hpp"

#include "board_port/HAL_ChibiOS.hpp"
#include "core/internal_error/HK_InternalError.hpp"

#include <new>

void hal_chibios_host_restart()
{
    HAL_ChibiOS::rebuild();
    HK_InternalError &errors = HK::internalerror();
    errors.~HK_InternalError();
    new (&errors) HK_InternalError();
}
