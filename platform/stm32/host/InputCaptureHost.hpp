// Host-only control of the simulated capture timer.
#pragma once

#include "platform/stm32/InputCapture.hpp"

namespace stm32 {

// Sets channel 2's overcapture flag, as a capture the interrupt was too
// late to read would.
void icu_host_inject_overcapture(ICUDriver *icup);

} // namespace stm32
