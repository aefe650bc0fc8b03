// The RC channels run against the HAL test doubles: a settable clock and
// a status-text sink the tests install.
#include "tests/hal/HalFakes.cpp"
