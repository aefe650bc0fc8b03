// The HAL object and clock of the board-port tests: the bus devices' base
// class reaches the console through it. The hal tests' fakes serve here
// too, until the board's own HAL object is linked into these tests.
#include "tests/hal/HalFakes.cpp"
