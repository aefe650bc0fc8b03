// The chip image's entry: the vehicle, built by the static constructors,
// handed to the board as its callbacks. Chip build only; the simulator has
// its own main.
#if defined(HK_TARGET_ARM)

#include "board_port/HAL_ChibiOS.hpp"
#include "vehicle/HK_ChipStandIn.hpp"

namespace {

HK_ChipStandIn g_vehicle;

} // namespace

int main()
{
    HAL_ChibiOS &board = HAL_ChibiOS::instance();
    board.set_services(&g_vehicle);
    board.run(0, nullptr, &g_vehicle);
    return 0;
}

#endif
