// The test HAL object and its drivers, linked into this program.
#include "tests/hal/HalFakes.cpp"
