// The chip image's entry: the vehicle, built by the static constructors,
// handed to the board as its callbacks and services. Chip build only; the
// simulator builds the same vehicle in its own main.
#if defined(HK_TARGET_ARM)

#include "board_port/HAL_ChibiOS.hpp"
#include "vehicle/Trakon.hpp"
#include "vehicle/TrakonBoardServices.hpp"

Trakon trakon;
// The vehicle base's view of the same object.
HK_Vehicle &vehicle = trakon;

namespace {
TrakonBoardServices board_services{trakon};
} // namespace

int main()
{
    HAL_ChibiOS &board = HAL_ChibiOS::instance();
    board_services.install();
    board.set_services(&board_services);
    board.run(0, nullptr, &trakon);
    return 0;
}

#endif
