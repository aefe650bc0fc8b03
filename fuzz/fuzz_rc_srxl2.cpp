// SRXL2 bytes through the RC protocol front end (see rc_fuzz_harness.hpp).
#include "rc_fuzz_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rc_fuzz::run(HK_RCProtocol::SRXL2, 115200, false, rc_fuzz::Range{903, 2096, false}, data, size);
    return 0;
}
