// The board's one HAL object, behind hal. Kept in a file of its own so a
// test program that brings its own HAL object does not pull in this one.
#include "board_port/HAL_ChibiOS.hpp"
#include "board_port/HK_SDCard.hpp"

#include <new>

namespace {

// Built on first use (during the static constructors, when hal is bound),
// in static storage so a host restart can build it afresh.
alignas(HAL_ChibiOS) unsigned char g_storage[sizeof(HAL_ChibiOS)];
HAL_ChibiOS *g_hal;

} // namespace

HAL_ChibiOS &HAL_ChibiOS::instance()
{
    if (g_hal == nullptr) {
        g_hal = new (g_storage) HAL_ChibiOS();
    }
    return *g_hal;
}

const HK_HAL::HAL &HK_HAL::get_HAL()
{
    return HAL_ChibiOS::instance();
}

HK_HAL::HAL &HK_HAL::get_HAL_mutable()
{
    return HAL_ChibiOS::instance();
}

void HAL_ChibiOS::rebuild()
{
    if (g_hal != nullptr) {
        g_hal->~HAL_ChibiOS();
    }
    HK_SDCard::get().forget_for_restart();
    g_hal = new (g_storage) HAL_ChibiOS();
}
