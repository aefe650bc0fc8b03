// Restarting the firmware inside one host process, as the chip's reset
// does: the board's HAL object and the system's internal-error record are
// built afresh, as the static constructors build them after a reset. The
// tests boot the board many times in one process; the simulator restarts
// by re-executing itself instead. Call between kernel runs only.
#pragma once

void hal_chibios_host_restart();
