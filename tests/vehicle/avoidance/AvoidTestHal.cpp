// The fence tests' board and fakes serve the avoidance tests as they are:
// one definition of the test HAL in this program too.
#include "tests/vehicle/fence/FenceTestHal.cpp"
