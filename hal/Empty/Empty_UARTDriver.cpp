#include "hal/Empty/Empty_UARTDriver.hpp"

namespace Empty
{

void UARTDriver::uart_info(ExpandingString &) {}

} // namespace Empty
