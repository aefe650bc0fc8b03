// The IR-LOCK tests run against the hal tests' doubles: a HAL of Empty
// drivers and fakes (its console records), and a settable clock.
#include "tests/hal/HalFakes.cpp"
