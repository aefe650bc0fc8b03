#pragma once
// ExpandingString lives in hal (hal/ExpandingString.hpp), where the board's
// reports are written into it; code above the board may name it here.
#include "hal/ExpandingString.hpp"
