// Restarting the firmware inside one host process, as the chip's reset
// does: the board's HAL object is built afresh, as the static constructors
// build it after a reset. The tests boot the board many times in one
// process (and rebuild the records above the board, such as the internal
// errors, themselves); the simulator restarts by re-executing itself
// instead. Call between kernel runs only.
#pragma once

void hal_chibios_host_restart();
