// The camera's settings conversion runs against the HAL test doubles: the
// parameter store over the fakes' RAM storage.
#include "tests/hal/HalFakes.cpp"
