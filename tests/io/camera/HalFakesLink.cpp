// The camera runs against the HAL test doubles: a settable clock, a GPIO
// whose edge handler the tests call, and a status-text sink.
#include "tests/hal/HalFakes.cpp"
