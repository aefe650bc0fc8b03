// The board clock the port code links against; the decoders themselves
// read time through their services, which the fuzz harness drives.
#include "hal/HK_HAL_System.hpp"

uint64_t HK_HAL::micros64()
{
    return 0;
}
