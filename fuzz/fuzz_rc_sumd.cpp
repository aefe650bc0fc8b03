// SUMD bytes or pulses through the RC protocol front end (see rc_fuzz_harness.hpp).
#include "rc_fuzz_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rc_fuzz::run(HK_RCProtocol::SUMD, 115200, true, rc_fuzz::Range{0, 8191, false}, data, size);
    return 0;
}
