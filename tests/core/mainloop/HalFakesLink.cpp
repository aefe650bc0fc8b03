// The main-loop services run against the same HAL test doubles as the hal
// tests: a HAL object of Empty drivers and fakes, and a settable clock.
#include "tests/hal/HalFakes.cpp"
