#pragma once
// hk_mktime lives in hal (hal/HK_Time.hpp), where the file systems below
// the core use it too; code above the board may name it here.
#include "hal/HK_Time.hpp"
