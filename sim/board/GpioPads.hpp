// The board's GPIO numbers as the firmware's pins know them, and the pads
// they sit on: 50..57 the servo outputs 1..8 (PB1, PB0, PA8, PA3, PA2,
// PA1, PC9, PC8), 58 the alarm pad (PA0). The simulator's options and
// script name pins by these numbers.
#pragma once

#include "platform/stm32/Pal.hpp"

namespace sim {

constexpr int FIRST_GPIO_PAD = 50;
constexpr int LAST_GPIO_PAD = 58;

// The pad of GPIO gpio; false (line untouched) outside 50..58.
bool gpio_pad_line(int gpio, stm32::ioline_t &line);

} // namespace sim
