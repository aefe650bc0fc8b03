/*
 * Prints the firmware string and free memory once in setup(), then gives up the processor for 20
 * ms in each loop() pass.
 */
#include "sim/BannerVehicle.hpp"

#include "board_port/console_print.hpp"
#include "core/common/HK_FWVersion.hpp"
#include "hal/Util.hpp"
#include "platform/kernel/HK_Kernel.hpp"

namespace sim {

void BannerVehicle::setup()
{
    hk_console_printf("\n\nInit %s\n\nFree RAM: %u\n", HK::fwversion().fw_string,
                      unsigned(hal.util->available_memory()));
}

void BannerVehicle::loop()
{
    chThdSleepMilliseconds(LOOP_SLEEP_MS);
}

} // namespace sim
