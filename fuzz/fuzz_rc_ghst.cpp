// GHST bytes through the RC protocol front end (see rc_fuzz_harness.hpp).
#include "rc_fuzz_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rc_fuzz::run(HK_RCProtocol::GHST, 420000, false, rc_fuzz::Range{880, 2160, true}, data, size);
    return 0;
}
