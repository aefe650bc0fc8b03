// The relays' settings run against the HAL test doubles: the parameter
// store over the fakes' RAM storage.
#include "tests/hal/HalFakes.cpp"
