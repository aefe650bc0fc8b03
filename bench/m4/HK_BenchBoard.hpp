// The benchmark image's stand-ins for the board (HK_BenchBoard.cpp): its
// clock, its scheduler, HK_HAL::panic and the HAL object behind `hal`.
//
// Firmware objects under test read the time, sleep, panic on a broken
// set-up and look up drivers through `hal`. The board's versions of those
// would pull HAL_ChibiOS into the image, with its console, its drivers'
// static construction and the chip's reset code, for peripherals this
// machine does not have. Here:
// - time is virtual: it starts at BOOT_US and moves only when a row
//   advances it or something sleeps (a sleep returns at once, the clock
//   moved on by its length), so a row's calls see the same time steps on
//   every run;
// - the HAL has the scheduler and no drivers (the rows never reach one);
// - a panic prints its message and ends the run with a failure status, so
//   `make bench-m4` fails.
//
// Calling context: the benchmark's single thread; nothing here locks.
#pragma once

#include <cstdint>

namespace HK_BenchBoard {

// Virtual start time: beyond the first 30 s after boot, in which the
// inertial front end still settles its rate estimates and retunes its
// filters every loop, so the rows measure the steady path.
constexpr uint64_t BOOT_US = 100000000u;

// Moves the clock on by us microseconds.
void advance_us(uint32_t us);

} // namespace HK_BenchBoard
