// The estimators run against the hal tests' doubles: a HAL object of Empty
// drivers and fakes, and a settable clock.
#include "tests/hal/HalFakes.cpp"
