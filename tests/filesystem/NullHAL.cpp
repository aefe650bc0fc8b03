// This program's HAL object: no drivers (the SD card comes from the fixture).
#include "tests/support/NullHAL.hpp"
