// The visual-odometry tests run against the hal tests' doubles: a HAL of
// Empty drivers and fakes, and a settable clock.
#include "tests/hal/HalFakes.cpp"
