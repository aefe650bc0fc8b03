/*
 * Holds the one sink pointer, null until set() installs something.
 */
#include "board_port/CANLogSink.hpp"

namespace ChibiOS {

CANLogSink *CANLogSink::_sink = nullptr;

} // namespace ChibiOS
