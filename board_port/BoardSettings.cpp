/*
 * Holds the installed settings pointer, null until install() sets it.
 */
#include "board_port/BoardSettings.hpp"

namespace ChibiOS {

BoardSettings *BoardSettings::_installed = nullptr;

} // namespace ChibiOS
