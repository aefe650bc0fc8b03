#pragma once
// The checksum family lives in hal (hal/HK_CRC.hpp), where the file systems
// below the core use it too; code above the board may name it here.
#include "hal/HK_CRC.hpp"
