/*
 * Gives a port without hardware a fixed status line.
 */
#include "hal/Empty/Empty_UARTDriver.hpp"

#include "hal/ExpandingString.hpp"

namespace Empty {

void UARTDriver::uart_info(ExpandingString &str)
{
    str.printf("EMPTY\n");
}

} // namespace Empty
