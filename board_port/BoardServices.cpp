#include "board_port/BoardServices.hpp"

#include "board_port/HAL_ChibiOS.hpp"

namespace ChibiOS {

void BoardServices::rcout_thread()
{
    HAL_ChibiOS::instance().board_rcout().rcout_thread();
}

} // namespace ChibiOS
