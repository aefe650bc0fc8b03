// SRXL v1, v2 and v5 bytes or pulses through the RC protocol front end (see rc_fuzz_harness.hpp).
#include "rc_fuzz_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rc_fuzz::run(HK_RCProtocol::SRXL, 115200, true, rc_fuzz::Range{800, 2199, true}, data, size);
    return 0;
}
