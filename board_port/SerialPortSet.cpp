/*
 * Builds the port set from its members' default initialisers, in declaration order.
 */
#include "board_port/SerialPortSet.hpp"

namespace ChibiOS {

SerialPortSet::SerialPortSet() = default;

} // namespace ChibiOS
